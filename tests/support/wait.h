#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace QZ::Testing {

/// How long a test waits for something that should happen at once; sized for sanitizers on a busy machine.
inline constexpr std::chrono::seconds kPatience{30};

namespace Detail {

/// Rung whenever something arrives that a test may be waiting for.
struct Bell {
  std::mutex mutex;
  std::condition_variable rung;
  std::uint64_t rings = 0;
};

inline Bell& bell() {
  static Bell instance;
  return instance;
}

inline std::uint64_t ringsSoFar() {
  Bell& bell = Detail::bell();
  const std::lock_guard lock(bell.mutex);
  return bell.rings;
}

}  // namespace Detail

/// Ends the pauses of `waitForRing`. Whatever records what tests wait for (journals, inboxes) calls it after
/// each addition, outside its own lock.
inline void ringWaiters() {
  Detail::Bell& bell = Detail::bell();
  {
    const std::lock_guard lock(bell.mutex);
    ++bell.rings;
  }
  bell.rung.notify_all();
}

/// Polls until `condition` holds, at growing intervals. False when it still doesn't after `limit`.
template <class Condition>
[[nodiscard]] bool waitUntil(Condition&& condition, std::chrono::milliseconds limit = kPatience) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  for (microseconds pause{200}; !condition(); pause = std::min(pause * 2, microseconds{20'000})) {
    if (steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(pause);
  }
  return true;
}

/// The same for a condition on what rings the bell, which it checks again at each ring. The condition must
/// be cheap and ring no bell itself.
template <class Condition>
[[nodiscard]] bool waitForRing(Condition&& condition, std::chrono::milliseconds limit = kPatience) {
  using namespace std::chrono;
  const auto deadline = steady_clock::now() + limit;
  Detail::Bell& bell = Detail::bell();
  for (microseconds pause{200};; pause = std::min(pause * 2, microseconds{20'000})) {
    // Read first, so that a ring between the check and the pause is not missed.
    const std::uint64_t seen = Detail::ringsSoFar();
    if (condition()) return true;
    if (steady_clock::now() > deadline) return false;
    std::unique_lock lock(bell.mutex);
    bell.rung.wait_for(lock, pause, [&] { return bell.rings != seen; });
  }
}

/// How long `action` took to run.
template <class Action>
std::chrono::steady_clock::duration timeOf(Action&& action) {
  const auto start = std::chrono::steady_clock::now();
  action();
  return std::chrono::steady_clock::now() - start;
}

}  // namespace QZ::Testing
