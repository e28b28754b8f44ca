// Whatever an input says, the code under test looks up no host name and connects only to loopback
// ports on which this process listens. The linker routes its calls through these functions.

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

namespace {

bool isOwnPort(in_port_t port) {
  constexpr int kDescriptorsInUse = 256;
  for (int descriptor = 0; descriptor < kDescriptorsInUse; ++descriptor) {
    int listens = 0;
    sockaddr_in6 bound{};  // Both families keep their port in the same place.
    socklen_t flagSize = sizeof listens;
    socklen_t boundSize = sizeof bound;
    if (getsockopt(descriptor, SOL_SOCKET, SO_ACCEPTCONN, &listens, &flagSize) == 0 && listens != 0 &&
        getsockname(descriptor, reinterpret_cast<sockaddr*>(&bound), &boundSize) == 0 &&
        bound.sin6_port == port)
      return true;
  }
  return false;
}

bool isAllowed(const sockaddr* address) {
  if (address->sa_family != AF_INET) return address->sa_family == AF_UNIX;
  const auto* inet = reinterpret_cast<const sockaddr_in*>(address);
  return inet->sin_addr.s_addr == htonl(INADDR_LOOPBACK) && isOwnPort(inet->sin_port);
}

}  // namespace

extern "C" {

int __real_connect(int socket, const sockaddr* address, socklen_t size);
int __real_getaddrinfo(const char* host, const char* service, const addrinfo* hints, addrinfo** found);

int __wrap_connect(int socket, const sockaddr* address, socklen_t size) {
  if (isAllowed(address)) return __real_connect(socket, address, size);
  errno = ECONNREFUSED;
  return -1;
}

/// Every host is this one.
int __wrap_getaddrinfo(const char*, const char* service, const addrinfo* hints, addrinfo** found) {
  return __real_getaddrinfo("127.0.0.1", service, hints, found);
}
}
