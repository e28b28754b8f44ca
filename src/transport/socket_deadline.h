#pragma once

#include <algorithm>
#include <chrono>

namespace QZ {

/// A time limit that spans several waits. It runs on real time, as the network does, even under simulation.
class SocketDeadline {
 public:
  /// A negative limit means none.
  explicit SocketDeadline(std::chrono::milliseconds limit) : limit_(limit) {}

  /// Negative when there is no limit.
  std::chrono::milliseconds GetRemaining() const {
    if (limit_.count() < 0) return limit_;
    const auto elapsed = std::chrono::floor<std::chrono::milliseconds>(Clock::now() - start_);
    return limit_ - std::min(elapsed, limit_);
  }

  bool HasPassed() const { return GetRemaining().count() == 0; }

 private:
  using Clock = std::chrono::steady_clock;

  std::chrono::milliseconds limit_;
  Clock::time_point start_ = Clock::now();
};

}  // namespace QZ
