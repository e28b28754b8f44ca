#pragma once

#include <memory>
#include <string>

#include "transport/proxy.h"

namespace QZ {

class Socket;

struct WebSocketOptions {
  /// The ways to try, in order (see parseProxyList). Empty: a direct connection.
  std::string proxyList;
  /// Zero or more complete header lines for the upgrade request.
  std::string extraHeaders;
  ProxyAuthenticationCallback authenticate;
};

/// Opens a "ws://" or "wss://" connection, ready for frames; null when that fails. Blocks meanwhile.
/// The first frames may have come with the handshake's answer (see Socket::HasBufferedInput).
std::unique_ptr<Socket> connectWebSocket(const std::string& url, const WebSocketOptions& options = {});

}  // namespace QZ
