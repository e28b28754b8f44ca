#pragma once

#include <chrono>
#include <cstdint>
#include <memory>

namespace QZ {

class Reactor;

/// A transport's line to the I/O thread: tells it when to call the transport's `Receive`. Usable from any
/// thread, also after the engine has gone. A default-constructed watch does nothing.
class Watch {
 public:
  Watch() = default;
  Watch(std::shared_ptr<Reactor> reactor, std::uint64_t token);

  /// Whenever `descriptor` is readable. Call `Stop` before closing the descriptor.
  void OnReadable(int descriptor) const;
  /// Whether readability and writability of the watched descriptor count. Its failure always does.
  void SetInterest(bool readable, bool writable) const;
  /// In every round, for a transport whose input shows without a system call.
  void OnEveryRound() const;
  /// Once, as soon as possible.
  void Schedule() const;
  /// Has another round follow at once.
  void WakeLoop() const;
  /// Has a round begin no later than `delay` from now.
  void WakeWithin(std::chrono::microseconds delay) const;
  /// Never again.
  void Stop() const;

 private:
  std::shared_ptr<Reactor> reactor_;
  std::uint64_t token_ = 0;
};

}  // namespace QZ
