/*
 * Lends out listening sockets and takes them back. Take looks among the idle ones for port 0 and
 * among the reservations for a given port, and creates a socket only if neither holds one;
 * GiveBack keeps a socket asked for with port 0 while there is room, and closes the others. The
 * mutex guards the map and both deques. The records carry bare handles that nothing closes by
 * itself, so a borrower must give its record back.
 */
#include "transport/socket_pool.h"

#include <charconv>
#include <cstdio>
#include <string>
#include <utility>

#include <qz/core/environment.h>

#include "transport/tcp.h"

namespace QZ {
namespace {

constexpr unsigned kDefaultPoolSize = 25;

bool inTestEnvironment() { return isEnvSet("YRL_QTE_TMP"); }

unsigned readPoolSize() {
  constexpr const char* kVariable = "QZ_SOCKET_POOL_SIZE";
  if (!inTestEnvironment()) return 0;
  if (!isEnvSet(kVariable)) return kDefaultPoolSize;

  const std::string text = getEnvAsString(kVariable);
  unsigned size = 0;
  const char* end = text.data() + text.size();
  // Requiring the parse to stop at the end rejects "12x", which would otherwise count as 12; an
  // empty text, a minus sign and a number too large for unsigned fail too.
  if (const auto [stop, error] = std::from_chars(text.data(), end, size);
      error == std::errc() && stop == end) {
    return size;
  }
  // A mistyped setting of a test environment must not bring the process down.
  std::fprintf(stderr, "%s must be a whole number, not '%s': %u idle sockets are kept\n", kVariable,
               text.c_str(), kDefaultPoolSize);
  return kDefaultPoolSize;
}

ListeningSocket create(int port, bool loopback) {
  // Noted first, because the port stored in the record is the bound one and no longer tells that 0
  // was asked for.
  const bool anyPort = port == 0;
  Platform::Descriptor listener = createListeningSocket(port, loopback);
  return listener ? ListeningSocket{listener.Release(), port, anyPort, loopback} : ListeningSocket{};
}

/// Whoever connected while nobody listened was not looking for the next listener.
void closePendingConnections(const ListeningSocket& socket) {
  // The listener is non-blocking, so the loop ends when the queue is empty instead of waiting for
  // another caller.
  while (acceptTcp(socket.handle)) {
    if (!inTestEnvironment()) continue;
    std::puts("SocketPool::Take: Closing unexpected connection request");
    std::fflush(stdout);
  }
}

}  // namespace

SocketPool& SocketPool::GetInstance() {
  static auto* const pool = new SocketPool();
  return *pool;
}

unsigned SocketPool::GetPoolSize() {
  static const unsigned size = readPoolSize();
  return size;
}

ListeningSocket SocketPool::Take(int& port, bool loopback) {
  GetPoolSize();  // A bad setting is reported at the first listener, and not when one goes away.
  const std::optional<ListeningSocket> held = port == 0 ? TakeIdle(loopback) : TakeReserved(port, loopback);
  // An empty record counts as held: a reservation that does not suit ends at the next check, with
  // no attempt to bind the port that the pool itself occupies.
  ListeningSocket socket = held ? *held : create(port, loopback);
  if (socket.IsEmpty()) return socket;
  if (held) closePendingConnections(socket);

  // The record now describes this request: a port reserved with 0 and then taken by its number
  // gets anyPort = false, so GiveBack closes it.
  socket.anyPort = port == 0;
  socket.loopback = loopback;
  port = socket.port;
  return socket;
}

bool SocketPool::ReservePort(int& port, bool loopback) {
  const std::lock_guard lock(mutex_);
  // The lock stays held until the entry is stored, so two threads cannot both pass this check for
  // one port. Keys are bound ports, so 0 is not found here.
  if (reserved_.contains(port)) return false;
  const ListeningSocket socket = create(port, loopback);
  if (socket.IsEmpty()) return false;
  port = socket.port;
  reserved_.emplace(port, socket);
  return true;
}

void SocketPool::GiveBack(ListeningSocket& socket) {
  // Emptying the caller's record at once makes a second GiveBack of it do nothing.
  const ListeningSocket returned = std::exchange(socket, {});
  if (returned.IsEmpty() || (returned.anyPort && KeepIdle(returned))) return;
  Platform::Descriptor(returned.handle).Reset();
}

/// Nothing when the port is not reserved; an empty record when its reservation does not suit.
std::optional<ListeningSocket> SocketPool::TakeReserved(int port, bool loopback) {
  const std::lock_guard lock(mutex_);
  const auto found = reserved_.find(port);
  if (found == reserved_.end()) return std::nullopt;
  if (loopback && !found->second.loopback) return ListeningSocket{};
  // Extracting the entry uses up the reservation, whereas the refusal above leaves it in place.
  return reserved_.extract(found).mapped();
}

std::optional<ListeningSocket> SocketPool::TakeIdle(bool loopback) {
  const std::lock_guard lock(mutex_);
  std::deque<ListeningSocket>& idle = GetIdle(loopback);
  if (idle.empty()) return std::nullopt;
  const ListeningSocket socket = idle.front();
  idle.pop_front();
  return socket;
}

bool SocketPool::KeepIdle(const ListeningSocket& socket) {
  const std::lock_guard lock(mutex_);
  std::deque<ListeningSocket>& idle = GetIdle(socket.loopback);
  // The limit holds for each deque by itself, so 25 allows 50 idle sockets in all; with 0 this
  // refuses at once and GiveBack closes the socket.
  if (idle.size() >= GetPoolSize()) return false;
  idle.push_back(socket);
  return true;
}

}  // namespace QZ
