#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace QZ::Testing {

/// Many connections from one loopback address that say at most a first request and then nothing, and never
/// read: an upgraded WebSocket peer that answers no ping, or an idle peer of a raw port. Those that the
/// other side closes are closed here too, so that a crowd may try more connections than this process may
/// hold at once.
class IdleCrowd {
 public:
  /// Asks for a WebSocket upgrade.
  static constexpr std::string_view kUpgradeRequest =
      "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";

  explicit IdleCrowd(std::string source) : source_(std::move(source)) {}
  IdleCrowd(const IdleCrowd&) = delete;
  IdleCrowd& operator=(const IdleCrowd&) = delete;
  ~IdleCrowd() { Leave(); }

  /// Tries `attempts` connections to `port`, each of which sends `request` once connected.
  void Attack(int port, std::size_t attempts, std::string_view request);
  /// Those that the other side has not closed.
  std::size_t Held();
  std::size_t Tried() const { return tried_; }
  void Leave();

 private:
  /// -1 when the connection cannot be made.
  int Connect(int port) const;

  const std::string source_;
  std::vector<int> sockets_;
  std::size_t tried_ = 0;
};

/// The count of this process's threads.
std::size_t countThreads();

}  // namespace QZ::Testing
