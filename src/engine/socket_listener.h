#pragma once

#include <memory>

#include "engine/connector.h"
#include "engine/node_socket.h"

namespace QZ {

class Acceptor;
class Socket;

/// Accepts peers that speak frames over TCP, with or without TLS.
class SocketListener : public Connector {
 public:
  /// Listens on `port` (0: any; see `GetPort`), on the loopback address only if asked. Null on failure.
  static std::shared_ptr<SocketListener> Create(int port, bool secure, bool loopback);
  explicit SocketListener(std::unique_ptr<Acceptor> acceptor);
  ~SocketListener() override;

  int GetPort() const;

  int GetDescriptor() const override;
  std::vector<std::shared_ptr<Output>> Poll(bool readable, double now) override;

 private:
  virtual std::shared_ptr<Output> MakeTransport(std::unique_ptr<Socket> socket) const;

  const std::unique_ptr<Acceptor> acceptor_;
};

/// Accepts peers that first upgrade an HTTP connection, such as browsers. Each of them gets `limits`.
class WebSocketListener final : public SocketListener {
 public:
  static std::shared_ptr<WebSocketListener> Create(int port, bool secure, bool loopback,
                                                   const PeerLimits& limits = {});
  WebSocketListener(std::unique_ptr<Acceptor> acceptor, PeerLimits limits);

 private:
  std::shared_ptr<Output> MakeTransport(std::unique_ptr<Socket> socket) const override;

  const PeerLimits limits_;
};

}  // namespace QZ
