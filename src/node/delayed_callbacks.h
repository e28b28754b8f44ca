#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_map>

namespace QZ {

class Engine;

/// Functions that wait for a "callback" timer of the engine. Thread-safe.
class DelayedCallbacks {
 public:
  explicit DelayedCallbacks(Engine& engine) : engine_(engine) {}

  /// The id is unique in the process, and never 0.
  std::uint64_t ScheduleCallback(std::function<void()> callback, double delayInSeconds);
  void ClearDelayedCallback(std::uint64_t id);
  /// Runs the callback, unless it has run or been cleared.
  void Fire(std::uint64_t id);

 private:
  std::function<void()> Take(std::uint64_t id);

  Engine& engine_;
  std::mutex mutex_;
  std::unordered_map<std::uint64_t, std::function<void()>> callbacks_;
};

}  // namespace QZ
