#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QZ {

/// The parts of a URL that decide which cookies go with a request to it. The port does not.
struct CookieSite {
  std::string host;
  std::string path = "/";
  bool secure = false;
};

/// Cookie values by name.
using CookieValues = std::map<std::string, std::string, std::less<>>;

/// Keeps cookies as RFC 6265 describes, except that one without a path belongs to its whole server.
/// Thread-safe.
class CookieJar {
 public:
  /// Takes the value of a Set-Cookie header that came from `origin`. False when it is malformed or names a
  /// domain that `origin` is no part of.
  bool Store(const CookieSite& origin, std::string_view setCookie);

  /// The cookies that go with a request to `site`. Of two with one name, that with the longer path wins.
  CookieValues Select(const CookieSite& site) const;

 private:
  struct Cookie {
    static std::optional<Cookie> Parse(const CookieSite& origin, std::string_view text);
    bool GoesTo(const CookieSite& site) const;
    bool HasExpired() const { return expiry && *expiry <= std::time(nullptr); }

    std::string name;
    std::string value;
    std::string domain;      ///< In upper case.
    std::string path = "/";  ///< Ends with '/'.
    bool includesSubdomains = false;
    bool secureOnly = false;
    std::optional<std::time_t> expiry;
  };

  mutable std::mutex mutex_;
  std::vector<Cookie> cookies_;  ///< Oldest first.
};

}  // namespace QZ
