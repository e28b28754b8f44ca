#pragma once

#include <string>
#include <string_view>

namespace QZ {

struct Url {
  std::string host;
  int port = 0;
  std::string path;  ///< At least "/".
  bool secure = false;

  bool operator==(const Url&) const = default;
};

/// Splits "[ws|wss|http|https://]host[:port][/path]". Never fails: the port defaults to 443 or 80, and is
/// otherwise read as strtol does, so "-1" gives -1 and "abc" gives 0.
Url parseUrl(std::string_view url);

/// Whether either text begins with "wss://" or "https://".
bool isSecureUrl(std::string_view first, std::string_view second = {});

}  // namespace QZ
