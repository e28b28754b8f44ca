#include "transport/web_socket_client.h"

#include "transport/handshake.h"
#include "transport/socket.h"
#include "transport/tls_library.h"
#include "transport/url.h"

namespace QZ {
namespace {

/// The second one answers the challenge that the first one met.
constexpr int kTunnelAttempts = 2;

/// They would let a URL add lines of its own to a request.
constexpr std::string_view kForbiddenInUrl{"\r\n\0", 3};

std::unique_ptr<Socket> connectDirectly(const Url& server) {
  return connectSocket(server.host, server.port, server.secure);
}

std::unique_ptr<Socket> connectThroughProxy(const Url& proxy, const Url& server,
                                            const ProxyAuthenticationCallback& authenticate) {
  std::string authorizationLine;
  for (int attempt = 0; attempt < kTunnelAttempts; ++attempt) {
    std::unique_ptr<Socket> socket = connectDirectly(proxy);
    if (!socket) return nullptr;
    if (connectTunnel(*socket, server.host, server.port, authorizationLine, authenticate)) {
      return !server.secure || socket->StartTls(server.host) ? std::move(socket) : nullptr;
    }
  }
  return nullptr;
}

std::unique_ptr<Socket> connectByFirstWay(const Url& server, const WebSocketOptions& options) {
  for (const std::string& entry : parseProxyList(options.proxyList)) {
    std::unique_ptr<Socket> socket = entry == kDirectEntry
                                         ? connectDirectly(server)
                                         : connectThroughProxy(parseUrl(entry), server, options.authenticate);
    if (socket) return socket;
  }
  return nullptr;
}

}  // namespace

std::unique_ptr<Socket> connectWebSocket(const std::string& url, const WebSocketOptions& options) {
  if (url.find_first_of(kForbiddenInUrl) != std::string::npos) return nullptr;
  Url server = parseUrl(url);
  if (server.host.empty()) server.host = "localhost";
  if (server.secure && !TlsLibrary::IsAvailable()) return nullptr;

  std::unique_ptr<Socket> socket = connectByFirstWay(server, options);
  if (!socket ||
      !webSocketClientHandshake(*socket, server.host, server.port, server.path, options.extraHeaders)) {
    return nullptr;
  }
  return socket;
}

}  // namespace QZ
