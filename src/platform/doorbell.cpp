#include "platform/doorbell.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <string>

namespace QZ::Platform {
namespace {

/// An address in the abstract namespace, which needs no file and no cleaning up.
class Address {
 public:
  explicit Address(std::string_view name) {
    static const std::string prefix = '\0' + ("qz.bell." + std::to_string(::geteuid()) + '.');
    constexpr std::size_t kRoom = sizeof address_.sun_path;
    std::size_t length = prefix.copy(address_.sun_path, kRoom);
    length += name.copy(address_.sun_path + length, kRoom - length);
    size_ = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + length);
  }

  const sockaddr* Get() const { return reinterpret_cast<const sockaddr*>(&address_); }
  socklen_t GetSize() const { return size_; }

 private:
  sockaddr_un address_{.sun_family = AF_UNIX};
  socklen_t size_ = 0;
};

}  // namespace

Doorbell::Doorbell(std::string_view name)
    : socket_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0)) {
  // Without its name the bell can still ring others.
  const Address address(name);
  if (socket_) (void)::bind(socket_.Get(), address.Get(), address.GetSize());
}

void Doorbell::Answer() const {
  char byte = 0;
  (void)::recv(socket_.Get(), &byte, 1, 0);
}

bool Doorbell::Ring(std::string_view name) const {
  // A full queue is no failure: that bell is ringing already.
  const Address address(name);
  return ::sendto(socket_.Get(), "", 1, MSG_NOSIGNAL, address.Get(), address.GetSize()) >= 0 ||
         errno != ECONNREFUSED;
}

}  // namespace QZ::Platform
