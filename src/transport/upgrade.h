#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "transport/deflate.h"

// The texts of the WebSocket opening handshake (RFC 6455, section 4). No I/O.

namespace QZ {

/// What a server has agreed to.
struct Upgrade {
  std::string answer;
  /// The request's X-Forwarded-Host; empty without one.
  std::string forwardedHost;
  /// Both set when compression was negotiated, else both null.
  std::unique_ptr<Deflater> deflater;
  std::unique_ptr<Inflater> inflater;
};

/// Nothing when the request has no proper key: it then gets no answer.
std::optional<Upgrade> answerUpgradeRequest(std::string_view request);

/// A request with a fresh key and no extension. `extraHeaders` is zero or more complete lines; a Host line
/// among them replaces ours.
std::string makeUpgradeRequest(std::string_view host, unsigned port, std::string_view path,
                               std::string_view extraHeaders);

bool isUpgradeAccepted(std::string_view answer);

}  // namespace QZ
