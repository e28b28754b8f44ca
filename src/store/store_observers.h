#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

namespace QZ {

/// Runs the passes of a store's observers, each at its period, on a thread that lives while there are any.
/// Thread-safe; no lock is held during a pass.
class StoreObservers {
 public:
  using Id = std::uint64_t;

  ~StoreObservers() { Stop(); }

  /// 0 after `Stop`.
  Id Add(double periodInSeconds, std::function<void()> pass);
  /// Waits for that observer's pass if it is under way, so not to be called from there.
  void Remove(Id id);
  /// Removes them all, for good.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;

  struct ObserverRecord {
    std::function<void()> pass;
    Clock::duration period;
    Clock::time_point due;
  };

  void Run();

  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<Id, ObserverRecord> records_;
  Id lastId_ = 0;
  Id inPass_ = 0;
  bool running_ = false;
  bool stopped_ = false;
  std::thread thread_;
};

}  // namespace QZ
