// The cheapest way two processes talk over TCP: blocking sockets on loopback, with TCP_NODELAY, and no more
// framing than a length.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

#include "links.h"
#include "platform/descriptor.h"
#include "support/child_process.h"

namespace QZ::Bench {
namespace {

/// Each exchange begins with a length: of a call's text, or with this bit, of all the bytes of a stream.
constexpr std::uint64_t kStreamMark = std::uint64_t{1} << 63;
/// Small messages of a stream leave in writes of about this size, as a sender that gathers them writes them.
constexpr std::size_t kBatchBytes = 64 << 10;
constexpr std::size_t kReceiveBuffer = 1 << 20;

void require(ssize_t result, const char* what) {
  if (result < 0) throw std::system_error(errno, std::generic_category(), what);
}

void sendAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent < 0 && errno == EINTR) continue;
    require(sent, "send");
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
}

/// Reads at least `least` and at most `most` bytes; throws when the peer leaves first.
std::size_t receive(int socket, char* into, std::size_t least, std::size_t most) {
  std::size_t received = 0;
  while (received < least) {
    const ssize_t count = ::recv(socket, into + received, most - received, 0);
    if (count < 0 && errno == EINTR) continue;
    require(count, "recv");
    if (count == 0) throw std::runtime_error("the bare TCP peer left");
    received += static_cast<std::size_t>(count);
  }
  return received;
}

Platform::Descriptor tcpSocket() {
  Platform::Descriptor socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  require(socket.Get(), "socket");
  return socket;
}

void setNoDelay(const Platform::Descriptor& socket) {
  const int on = 1;
  require(::setsockopt(socket.Get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on), "setsockopt");
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return address;
}

/// Echoes calls, and answers a stream with one byte once it has read all of it into one buffer.
QZ_ROLE(BareTcpServer) {
  const Platform::Descriptor listener = tcpSocket();
  sockaddr_in address = loopback(0);
  socklen_t size = sizeof address;
  require(::bind(listener.Get(), reinterpret_cast<sockaddr*>(&address), size), "bind");
  require(::listen(listener.Get(), 1), "listen");
  require(::getsockname(listener.Get(), reinterpret_cast<sockaddr*>(&address), &size), "getsockname");
  std::printf("%d\n", ntohs(address.sin_port));
  const Platform::Descriptor peer(::accept4(listener.Get(), nullptr, nullptr, SOCK_CLOEXEC));
  require(peer.Get(), "accept");
  setNoDelay(peer);

  std::vector<char> buffer(kReceiveBuffer);
  for (;;) {
    std::uint64_t length = 0;
    std::size_t received = receive(peer.Get(), buffer.data(), sizeof length, buffer.size());
    std::memcpy(&length, buffer.data(), sizeof length);
    received -= sizeof length;
    if ((length & kStreamMark) == 0) {
      const std::size_t left = length - received;
      receive(peer.Get(), buffer.data() + sizeof length + received, left, left);
      sendAll(peer.Get(), {buffer.data() + sizeof length, length});
      continue;
    }
    for (std::uint64_t left = (length & ~kStreamMark) - received; left > 0;)
      left -= receive(peer.Get(), buffer.data(), 1, std::min<std::uint64_t>(left, buffer.size()));
    sendAll(peer.Get(), "!");
  }
}

class BareTcpLink final : public Link {
 public:
  BareTcpLink() {
    const sockaddr_in address = loopback(static_cast<std::uint16_t>(std::stoi(child_.ReadLine().value())));
    require(::connect(socket_.Get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), "connect");
    setNoDelay(socket_);
    Call("connected");
  }

  void Call(const std::string& text) override {
    const std::uint64_t length = text.size();
    question_.assign(reinterpret_cast<const char*>(&length), sizeof length).append(text);
    sendAll(socket_.Get(), question_);
    answer_.resize(text.size());
    receive(socket_.Get(), answer_.data(), answer_.size(), answer_.size());
    if (answer_ != text) throw std::runtime_error("the bare TCP server gave a wrong answer");
  }

  void Stream(const std::string& bytes, std::uint64_t count) override {
    const std::uint64_t length = kStreamMark | (bytes.size() * count);
    sendAll(socket_.Get(), {reinterpret_cast<const char*>(&length), sizeof length});
    const std::uint64_t perWrite = std::clamp<std::uint64_t>(kBatchBytes / bytes.size(), 1, count);
    std::string_view batch = bytes;
    if (perWrite > 1) {
      batch_.clear();
      for (std::uint64_t i = 0; i < perWrite; ++i) batch_ += bytes;
      batch = batch_;
    }
    for (std::uint64_t left = count; left > 0; left -= std::min(left, perWrite))
      sendAll(socket_.Get(), batch.substr(0, std::min(left, perWrite) * bytes.size()));
    char answer = 0;
    receive(socket_.Get(), &answer, 1, 1);
  }

  std::optional<int> GetServerPid() const override { return child_.Pid(); }

 private:
  const Platform::Descriptor socket_ = tcpSocket();
  // Killed before the socket closes, so that it does not report the end of the connection.
  Testing::ChildProcess child_{Testing::role("BareTcpServer")};
  std::string question_;
  std::string answer_;
  std::string batch_;
};

}  // namespace

std::unique_ptr<Link> makeBareTcpLink() { return std::make_unique<BareTcpLink>(); }

}  // namespace QZ::Bench
