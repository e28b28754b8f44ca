#pragma once

#include <memory>

#include "platform/descriptor.h"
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

  /// One pending connection, or null; does not wait for one. A process that is out of descriptors closes the
  /// connection instead, so that its peer learns of it and the handle does not stay readable.
  std::unique_ptr<Socket> Accept();

  /// Readable while a connection is pending.
  int GetHandle() const { return socket_.handle; }
  int GetPort() const { return socket_.port; }

 private:
  Acceptor(ListeningSocket socket, bool secure) : socket_(socket), secure_(secure) {}

  void RefuseNewcomer();

  ListeningSocket socket_;
  const bool secure_;
  /// Given up for a moment to take a connection that is to be refused.
  Platform::Descriptor spare_ = Platform::reserveDescriptor();
};

}  // namespace QZ
