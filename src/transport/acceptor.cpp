#include "transport/acceptor.h"

#include "transport/socket.h"
#include "transport/tcp.h"

namespace QZ {

std::unique_ptr<Acceptor> Acceptor::Create(int port, bool secure, bool loopback) {
  const ListeningSocket socket = SocketPool::GetInstance().Take(port, loopback);
  return socket.IsEmpty() ? nullptr : std::unique_ptr<Acceptor>(new Acceptor(socket, secure));
}

Acceptor::~Acceptor() { SocketPool::GetInstance().GiveBack(socket_); }

std::unique_ptr<Socket> Acceptor::Accept() {
  Platform::Descriptor connection = acceptTcp(socket_.handle);
  if (!connection) return nullptr;
  auto socket = std::make_unique<Socket>(connection.Release());
  return !secure_ || socket->AcceptTls() ? std::move(socket) : nullptr;
}

}  // namespace QZ
