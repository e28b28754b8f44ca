#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <unordered_map>

namespace QZ {

/// A non-blocking listening socket on loan from the SocketPool.
struct ListeningSocket {
  int handle = -1;
  int port = -1;
  bool anyPort = false;   ///< It was asked for with port 0.
  bool loopback = false;  ///< It was asked for on 127.0.0.1 only.

  bool IsEmpty() const { return handle < 0; }
};

/// Where every listening socket comes from. It holds a port between the moment it is chosen and the moment
/// its listener exists and, in a test environment, keeps released sockets for reuse. Thread-safe.
class SocketPool {
 public:
  /// The process's pool. It is never destroyed, so a listener can always give its socket back.
  static SocketPool& GetInstance();

  /// How many idle sockets of each kind are kept: 0 unless YRL_QTE_TMP is set, then QZ_SOCKET_POOL_SIZE
  /// or 25. A size that is no whole number is reported on standard error, and 25 are kept.
  static unsigned GetPoolSize();

  /// A socket listening on `port` (0: any), which receives the bound port. Empty when there is none, or when
  /// `loopback` is asked of a port reserved on every address; `port` is then left as it was.
  ListeningSocket Take(int& port, bool loopback);

  /// Holds `port` (0: any; it receives the bound port) for a later Take. False when it is reserved or in use.
  bool ReservePort(int& port, bool loopback);

  /// Keeps or closes the socket, and empties the record.
  void GiveBack(ListeningSocket& socket);

 private:
  SocketPool() = default;
  std::optional<ListeningSocket> TakeReserved(int port, bool loopback);
  std::optional<ListeningSocket> TakeIdle(bool loopback);
  bool KeepIdle(const ListeningSocket& socket);
  std::deque<ListeningSocket>& GetIdle(bool loopback) { return loopback ? idleLoopback_ : idleAnyAddress_; }

  std::mutex mutex_;
  std::unordered_map<int, ListeningSocket> reserved_;
  std::deque<ListeningSocket> idleAnyAddress_;
  std::deque<ListeningSocket> idleLoopback_;
};

}  // namespace QZ
