#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/futex.h"

namespace QZ {

using SteadyClock = std::chrono::steady_clock;
inline constexpr SteadyClock::time_point kNoDeadline = SteadyClock::time_point::max();

/// That many milliseconds from now; never for a negative count.
SteadyClock::time_point deadlineAfter(std::int32_t milliseconds);

/// What different threads write is kept this far apart.
inline constexpr std::size_t kCacheLineSize = 64;

/// Decides whether one thread spins before it sleeps. Spinning saves a wake-up when work follows work
/// closely, and does harm otherwise: it takes the processor from the very thread that is being waited for.
/// So it starts only after a few short waits, and each spin in vain suspends it for twice as long as the
/// last.
class SpinPolicy {
 public:
  static constexpr std::chrono::microseconds kSpinTime{60};

  bool ShouldSpin() const { return cooldown_ == 0; }
  /// Reports a wait that began under the present answer of `ShouldSpin`.
  void OnWaitEnded(SteadyClock::duration waited);

 private:
  static constexpr std::chrono::microseconds kShortWait{400};
  static constexpr unsigned kWarmUpWaits = 4;
  static constexpr unsigned kMaxPenalty = 512;

  unsigned cooldown_ = kWarmUpWaits;  ///< Short waits still to be seen before the next spin.
  unsigned penalty_ = 1;
};

/// Lets threads wait for a condition on atomics. Whoever makes the condition true, with a sequentially
/// consistent write, then calls `Notify`, which costs one load while nobody sleeps.
class Notifier {
 public:
  void Notify() {
    if ((word_ & kSleeping) != 0) WakeSleepers();
  }

  /// False when the deadline passes first.
  template <class Condition>
  bool WaitUntil(Condition holds, SteadyClock::time_point deadline, SpinPolicy& policy) {
    if (holds()) return true;
    const auto start = SteadyClock::now();
    const bool held =
        (policy.ShouldSpin() && Spin(holds, start + SpinPolicy::kSpinTime)) || Sleep(holds, deadline);
    policy.OnWaitEnded(SteadyClock::now() - start);
    return held;
  }

 private:
  static constexpr std::uint32_t kSleeping = 1;
  static constexpr int kTriesPerClockReading = 16;

  template <class Condition>
  static bool Spin(Condition& holds, SteadyClock::time_point end) {
    do {
      for (int i = 0; i < kTriesPerClockReading; ++i) {
        Platform::relaxProcessor();
        if (holds()) return true;
      }
    } while (SteadyClock::now() < end);
    return false;
  }

  template <class Condition>
  bool Sleep(Condition& holds, SteadyClock::time_point deadline) {
    while (true) {
      const std::uint32_t word = word_.fetch_or(kSleeping) | kSleeping;
      if (holds()) return true;
      if (!SleepOnce(word, deadline)) return false;
      if (holds()) return true;
    }
  }

  bool SleepOnce(std::uint32_t word, SteadyClock::time_point deadline);
  void WakeSleepers();

  /// The lowest bit says that somebody may sleep; the others count the wake-ups.
  std::atomic<std::uint32_t> word_ = 0;
};

/// A mutex for sections of a few instructions, which are over sooner than a thread falls asleep.
class BriefMutex {
 public:
  void lock() {
    if (!mutex_.try_lock()) LockContended();
  }
  void unlock() { mutex_.unlock(); }

 private:
  void LockContended();

  std::mutex mutex_;
};

}  // namespace QZ
