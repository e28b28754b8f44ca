/*
 * Opens, accepts and configures TCP sockets, tells where their peers are, and wraps a connected
 * one as a ByteStream. connectTcp and createListeningSocket resolve first and then try the
 * candidates in turn, and may block the calling thread while they pause between attempts. Once
 * makeTcpStream has taken a socket, reads and writes do not wait: 0 means that nothing could be
 * moved now, kLost that the connection is over.
 */
#include "transport/tcp.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "platform/poller.h"

namespace QZ {
namespace {

using namespace std::chrono_literals;
using Platform::Descriptor;

constexpr int kMaxPort = 65535;
// Resolving and connecting each count up to this on their own. The first try is included, so ten
// attempts have nine pauses between them, 45 seconds of sleep at most in either loop.
constexpr int kMaxAttempts = 10;
constexpr auto kRetryPause = 5s;
constexpr auto kConnectLimit = 20s;
constexpr int kHandleFlags = SOCK_NONBLOCK | SOCK_CLOEXEC;
/// The network part of an IPv6 address that one holder is usually given.
constexpr std::size_t kIpv6NetworkBytes = 8;

using AddressList = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddressList resolveAddress(const char* host, int port, int flags) {
  const addrinfo hints{.ai_flags = flags, .ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
  for (int attempt = 1;; ++attempt) {
    addrinfo* list = nullptr;
    const int error = getaddrinfo(host, std::to_string(port).c_str(), &hints, &list);
    if (error == 0) return {list, freeaddrinfo};
    if ((error != EAI_AGAIN && error != EAI_MEMORY) || attempt == kMaxAttempts)
      return {nullptr, freeaddrinfo};
    std::this_thread::sleep_for(kRetryPause);
  }
}

Descriptor openSocket(const addrinfo& address) {
  return Descriptor(socket(address.ai_family, address.ai_socktype | kHandleFlags, address.ai_protocol));
}

bool setOption(int handle, int level, int name, int value) {
  return setsockopt(handle, level, name, &value, sizeof value) == 0;
}

/// An IPv4 address is held in its IPv6-mapped form, so that both families compare alike.
struct IpEndpoint {
  in6_addr address{};
  int port = 0;
};

/// `query` is getsockname or getpeername.
std::optional<IpEndpoint> readEndpoint(int handle, decltype(&getsockname) query) {
  union {
    sockaddr any;
    sockaddr_in v4;
    sockaddr_in6 v6;
  } name{};
  socklen_t size = sizeof name;
  if (query(handle, &name.any, &size) != 0) return std::nullopt;
  if (name.any.sa_family == AF_INET6) return IpEndpoint{name.v6.sin6_addr, ntohs(name.v6.sin6_port)};
  if (name.any.sa_family != AF_INET) return std::nullopt;

  IpEndpoint endpoint{.port = ntohs(name.v4.sin_port)};
  endpoint.address.s6_addr32[2] = htonl(0xFFFF);
  endpoint.address.s6_addr32[3] = name.v4.sin_addr.s_addr;
  return endpoint;
}

bool isLoopback(const in6_addr& address) {
  // Byte 12 is the first of the IPv4 address, so everything that starts with 127 counts, not just
  // 127.0.0.1.
  return IN6_IS_ADDR_LOOPBACK(&address) ||
         (IN6_IS_ADDR_V4MAPPED(&address) && address.s6_addr[12] == IN_LOOPBACKNET);
}

/// Returns 0 or an errno value.
int connectHandle(int handle, const addrinfo& address) {
  if (connect(handle, address.ai_addr, address.ai_addrlen) == 0) return 0;
  // An interrupted connect goes on in the background like one in progress, so both are waited for
  // rather than called again.
  if (errno != EINPROGRESS && errno != EINTR) return errno;
  if (!Platform::waitUntilReady(handle, Platform::Interest::kWrite, kConnectLimit)) return ETIMEDOUT;
  // Writable means finished, not connected: SO_ERROR tells a refusal from a success.
  int error = 0;
  socklen_t size = sizeof error;
  return getsockopt(handle, SOL_SOCKET, SO_ERROR, &error, &size) == 0 ? error : errno;
}

struct ConnectPass {
  Descriptor connection;
  bool worthRetrying = false;  ///< This machine is out of ports or buffers.
};

ConnectPass connectToAny(const addrinfo* addresses) {
  // From one address alone, EADDRNOTAVAIL may only mean that its family is switched off.
  bool allUnavailable = true;
  for (const addrinfo* address = addresses; address != nullptr; address = address->ai_next) {
    Descriptor connection = openSocket(*address);
    const int error = connection ? connectHandle(connection.Get(), *address) : errno;
    if (error == 0) return {.connection = std::move(connection)};
    if (error == ENOBUFS || error == EADDRINUSE) return {.worthRetrying = true};
    // One other error is enough to rule out a retry: EADDRNOTAVAIL for IPv6 and ECONNREFUSED for
    // IPv4 give false, EADDRNOTAVAIL for both gives true.
    allUnavailable = allUnavailable && error == EADDRNOTAVAIL;
  }
  return {.worthRetrying = allUnavailable};
}

bool listenOn(int handle, const addrinfo& address) {
  // Has to precede bind. It is cleared explicitly because a system default may keep IPv4 off the
  // socket.
  if (address.ai_family == AF_INET6 && !setOption(handle, IPPROTO_IPV6, IPV6_V6ONLY, 0)) return false;
  return setOption(handle, SOL_SOCKET, SO_REUSEADDR, 1) &&
         bind(handle, address.ai_addr, address.ai_addrlen) == 0 && listen(handle, SOMAXCONN) == 0;
}

class TcpStream final : public ByteStream {
 public:
  explicit TcpStream(Descriptor connection) : connection_(std::move(connection)) {}

  int Read(void* buffer, size_t size) override {
    // For an empty buffer recv could return 0, which is taken below for the peer's close.
    if (size == 0) return 0;
    const ssize_t count = recv(connection_.Get(), buffer, std::min<size_t>(size, INT_MAX), 0);
    return count == 0 ? kLost : Classify(count);
  }

  int Write(std::span<const ConstBuffer> buffers) override {
    std::array<iovec, IOV_MAX> batch;
    size_t taken = 0;
    while (!buffers.empty() && taken < INT_MAX) {
      const size_t count = std::min(buffers.size(), batch.size());
      size_t offered = 0;
      for (size_t i = 0; i < count; ++i) {
        // What is left of INT_MAX caps each length, so that the total fits the return type.
        batch[i] = {const_cast<void*>(buffers[i].data), std::min(buffers[i].size, INT_MAX - taken - offered)};
        offered += batch[i].iov_len;
      }
      const int written = Send({batch.data(), count});
      if (written == kLost) return kLost;
      taken += written;
      // After a short count, going on to the next batch would leave a gap in the stream. Of 1000
      // bytes offered, 600 written end the loop, and the caller has to go on from the count
      // returned.
      if (std::cmp_less(written, offered)) break;
      buffers = buffers.subspan(count);
    }
    return static_cast<int>(taken);
  }

  bool Flush() override { return true; }
  bool HasBufferedInput() const override { return false; }
  bool HasBufferedOutput() const override { return false; }
  bool IsHandshaking() const override { return false; }

 private:
  // MSG_NOSIGNAL makes a write to a closed connection fail with EPIPE, in place of a SIGPIPE that
  // would by default end the process.
  int Send(std::span<iovec> batch) {
    if (batch.size() == 1)
      return Classify(send(connection_.Get(), batch[0].iov_base, batch[0].iov_len, MSG_NOSIGNAL));
    const msghdr message{.msg_iov = batch.data(), .msg_iovlen = batch.size()};
    return Classify(sendmsg(connection_.Get(), &message, MSG_NOSIGNAL));
  }

  static int Classify(ssize_t result) {
    if (result >= 0) return static_cast<int>(result);
    return errno == EAGAIN || errno == EINTR ? 0 : kLost;
  }

  Descriptor connection_;
};

}  // namespace

Descriptor connectTcp(const std::string& host, int port) {
  if (port < 1 || port > kMaxPort) return {};
  const AddressList addresses = resolveAddress(host.c_str(), port, 0);
  if (!addresses) return {};
  for (int attempt = 1;; ++attempt) {
    ConnectPass pass = connectToAny(addresses.get());
    if (!pass.worthRetrying || attempt == kMaxAttempts) return std::move(pass.connection);
    std::this_thread::sleep_for(kRetryPause);
  }
}

// Port 0 lets the system choose. `port` receives the number that was bound, and stays as it was on
// failure. With `loopback` an IPv4 address is resolved, so the IPv6 round finds nothing.
Descriptor createListeningSocket(int& port, bool loopback) {
  if (port < 0 || port > kMaxPort) return {};
  const AddressList addresses = resolveAddress(loopback ? "127.0.0.1" : nullptr, port, AI_PASSIVE);
  // IPv6 comes first because such a socket serves IPv4 too.
  for (const int family : {AF_INET6, AF_INET}) {
    for (const addrinfo* address = addresses.get(); address != nullptr; address = address->ai_next) {
      if (address->ai_family != family) continue;
      Descriptor listener = openSocket(*address);
      if (!listener || !listenOn(listener.Get(), *address)) continue;
      if (const auto bound = readEndpoint(listener.Get(), getsockname)) {
        port = bound->port;
        return listener;
      }
    }
  }
  return {};
}

Descriptor acceptTcp(int listeningHandle) {
  // On Linux an accepted socket does not inherit O_NONBLOCK from its listener, so the flags are
  // given anew.
  return Descriptor(accept4(listeningHandle, nullptr, nullptr, kHandleFlags));
}

bool isPeerLocal(int handle) {
  const auto peer = readEndpoint(handle, getpeername);
  if (!peer) return false;
  if (isLoopback(peer->address)) return true;
  // A program that connects to its own machine by an outer address has the same address at both
  // ends.
  const auto own = readEndpoint(handle, getsockname);
  return own && IN6_ARE_ADDR_EQUAL(&own->address, &peer->address);
}

std::string peerSourceOf(int handle) {
  auto peer = readEndpoint(handle, getpeername);
  if (!peer) return {};
  std::array<char, INET6_ADDRSTRLEN> text{};
  const bool v4 = IN6_IS_ADDR_V4MAPPED(&peer->address);
  // Peers that share their first 64 bits get the same text. An IPv4 address is left out because
  // its mapped form keeps it in the last four bytes, which are cleared here.
  if (!v4)
    std::fill(std::begin(peer->address.s6_addr) + kIpv6NetworkBytes, std::end(peer->address.s6_addr), 0);
  const void* address = v4 ? static_cast<const void*>(&peer->address.s6_addr32[3]) : &peer->address;
  return inet_ntop(v4 ? AF_INET : AF_INET6, address, text.data(), text.size()) != nullptr ? text.data() : "";
}

void resetConnection(Descriptor connection) {
  // With a linger time of zero, closing drops unsent data and sends a reset. The descriptor is
  // taken by value, so it goes when this function is done.
  const linger abortive{.l_onoff = 1, .l_linger = 0};
  setsockopt(connection.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
}

// Ends both directions but leaves the handle open, so its number is not reused while the owner
// still holds it.
void breakConnection(int handle) { shutdown(handle, SHUT_RDWR); }

std::unique_ptr<ByteStream> makeTcpStream(Descriptor connection) {
  const int handle = connection.Get();
  setOption(handle, IPPROTO_TCP, TCP_NODELAY, 1);
  setOption(handle, SOL_SOCKET, SO_KEEPALIVE, 1);
  fcntl(handle, F_SETFD, FD_CLOEXEC);
  // TcpStream relies on this: on a blocking socket Read would wait instead of returning 0. The
  // other status flags are kept.
  fcntl(handle, F_SETFL, fcntl(handle, F_GETFL) | O_NONBLOCK);
  return std::make_unique<TcpStream>(std::move(connection));
}

}  // namespace QZ
