#pragma once

#include <chrono>
#include <thread>

namespace QZ::Testing {

/// How long a test waits for something that should happen at once; sized for sanitizers on a busy machine.
inline constexpr std::chrono::seconds kPatience{30};

/// Polls until `condition` holds. False when it still doesn't after `limit`.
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

}  // namespace QZ::Testing
