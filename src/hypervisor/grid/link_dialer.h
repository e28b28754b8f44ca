#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace QZ {

class Socket;

/// Opens the connections of links on threads of their own. A target that takes the connection and then says
/// nothing holds a dial for as long as its ping may wait, and that must hold up neither the messages of the
/// hypervisor nor its stop. Each finished dial is kept until the compute thread takes it, and `wake` tells
/// that thread of it.
///
/// Thread-safe. The destructor waits for no dial: those still under way end unseen, and their sockets close.
class LinkDialer {
 public:
  using Number = std::uint64_t;
  /// The number of a socket that was dialled elsewhere and handed over with `Deliver`.
  static constexpr Number kDelivered = 0;

  struct Dialled {
    Number number;
    /// Null when the target could not be reached or did not answer the ping.
    std::unique_ptr<Socket> socket;
  };

  /// `wake` runs on a dialling thread under the dialer's lock, never after the destructor has begun; it must
  /// not block.
  explicit LinkDialer(std::function<void()> wake);
  ~LinkDialer();
  LinkDialer(const LinkDialer&) = delete;
  LinkDialer& operator=(const LinkDialer&) = delete;

  /// Blocks the calling thread until the target has answered the ping, or failed to. Null on failure.
  static std::unique_ptr<Socket> Dial(const std::string& host, uint32_t port, bool tls);

  /// Dials on a new thread and returns at once; the outcome comes under the number returned, never 0.
  Number Start(const std::string& host, uint32_t port, bool tls);
  /// Keeps `socket` as the outcome of a dial numbered `kDelivered`.
  void Deliver(std::unique_ptr<Socket> socket);
  /// The dials that have finished since the last call, in the order in which they did.
  std::vector<Dialled> TakeDialled();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace QZ
