#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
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
  /// Both set when compression was negotiated, else both empty. The deflater keeps nothing between
  /// messages, since the server always asks for that.
  std::unique_ptr<Deflater> deflater;
  std::optional<InflateTerms> inflation;
};

/// Asked, once the terms of compression are known, whether the connection may keep an inflater of that
/// many bytes between messages: when it may not, compression is declined.
using CompressionCheck = std::function<bool(std::size_t stateBytes)>;

/// Nothing when the request has no proper key: it then gets no answer. Without `mayCompress`, compression
/// is agreed to whenever zlib can honour the offer.
std::optional<Upgrade> answerUpgradeRequest(std::string_view request,
                                            const CompressionCheck& mayCompress = {});

/// A request with a fresh key and no extension. `extraHeaders` is zero or more complete lines; a Host line
/// among them replaces ours.
std::string makeUpgradeRequest(std::string_view host, unsigned port, std::string_view path,
                               std::string_view extraHeaders);

bool isUpgradeAccepted(std::string_view answer);

}  // namespace QZ
