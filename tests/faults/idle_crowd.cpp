#include "idle_crowd.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace QZ::Testing {
namespace {

/// So many connections are tried between two looks at which ones have been closed.
constexpr std::size_t kTriesPerSweep = 256;

}  // namespace

void IdleCrowd::Attack(int port, std::size_t attempts, std::string_view request) {
  for (std::size_t i = 0; i < attempts; ++i) {
    if (i % kTriesPerSweep == 0) Held();
    ++tried_;
    const int socket = Connect(port);
    if (socket < 0) continue;
    if (!request.empty() && ::send(socket, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
      ::close(socket);
      continue;
    }
    sockets_.push_back(socket);
  }
}

std::size_t IdleCrowd::Held() {
  std::vector<pollfd> looks;
  looks.reserve(sockets_.size());
  for (const int socket : sockets_) looks.push_back({.fd = socket, .events = POLLRDHUP});
  ::poll(looks.data(), looks.size(), 0);
  std::vector<int> open;
  for (const pollfd& look : looks) {
    if ((look.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0) {
      ::close(look.fd);
    } else {
      open.push_back(look.fd);
    }
  }
  sockets_.swap(open);
  return sockets_.size();
}

void IdleCrowd::Leave() {
  for (const int socket : sockets_) ::close(socket);
  sockets_.clear();
}

int IdleCrowd::Connect(int port) const {
  const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket < 0) return -1;
  // The port is chosen at connect, which lets many connections to other places share it.
  const int noPort = 1;
  ::setsockopt(socket, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &noPort, sizeof noPort);
  sockaddr_in address{.sin_family = AF_INET, .sin_port = 0};
  ::inet_pton(AF_INET, source_.c_str(), &address.sin_addr);
  const bool bound = ::bind(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
  if (!bound || ::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(socket);
    return -1;
  }
  return socket;
}

std::size_t countThreads() {
  // Opened at the first call, so that a later one can read it when the process has no descriptor left.
  static const int status = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  std::array<char, 4096> text{};
  const ssize_t size = ::pread(status, text.data(), text.size() - 1, 0);
  const char* threads = size > 0 ? std::strstr(text.data(), "Threads:") : nullptr;
  return threads != nullptr ? std::strtoul(threads + std::strlen("Threads:"), nullptr, 10) : 0;
}

}  // namespace QZ::Testing
