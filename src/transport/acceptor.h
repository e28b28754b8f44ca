#pragma once

#include <memory>

#include "transport/socket_pool.h"

namespace QZ {

class Socket;

/// A listening socket borrowed from the SocketPool, and given back on destruction.
class Acceptor {
 public:
  /// Listens on `port` (0: any); null when that fails. With `secure`, accepted sockets run TLS.
  static std::unique_ptr<Acceptor> Create(int port, bool secure, bool loopback);
  Acceptor(const Acceptor&) = delete;
  Acceptor& operator=(const Acceptor&) = delete;
  ~Acceptor();

  /// One pending connection, or null. Never blocks.
  std::unique_ptr<Socket> Accept();

  /// Readable while a connection is pending.
  int GetHandle() const { return socket_.handle; }
  int GetPort() const { return socket_.port; }
  bool IsSecure() const { return secure_; }

 private:
  Acceptor(ListeningSocket socket, bool secure) : socket_(socket), secure_(secure) {}

  ListeningSocket socket_;
  const bool secure_;
};

}  // namespace QZ
