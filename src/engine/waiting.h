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

/// Decides, for one thread, whether a wait begins with spinning. That saves a wake-up when work follows work
/// closely, and otherwise only takes the processor from others. So a thread spins
///  - only after several short waits in a row;
///  - for no longer, on average, than a wake-up would have cost. It may spend in advance, because a chain of
///    threads gets fast only when all of them spin at the same time;
///  - not on a machine whose processors are all wanted, which it learns by offering its own now and then:
///    when that costs it its processor for long, and the system has no free one either.
class SpinPolicy {
 public:
  void BeginWait(SteadyClock::time_point now);
  /// Whether this wait began with spinning.
  bool IsHot() const { return spinUntil_ != waitStart_; }
  /// To be asked between two looks; false when it is time to sleep.
  bool KeepSpinning(SteadyClock::time_point now);
  void EndWait(SteadyClock::time_point now);

 private:
  static constexpr std::chrono::microseconds kMaxCredit{2000};

  void OnProcessorTaken(SteadyClock::time_point now);

  SteadyClock::time_point waitStart_;
  SteadyClock::time_point spinUntil_;
  SteadyClock::time_point nextOffer_;
  unsigned shortWaits_ = 0;

  SteadyClock::duration credit_ = kMaxCredit;
  bool saving_ = false;  ///< The credit ran out and is not yet whole again.

  SteadyClock::time_point suspendedUntil_;
  SteadyClock::duration suspension_{};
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
    policy.BeginWait(SteadyClock::now());
    const bool held = Spin(holds, policy) || Sleep(holds, deadline);
    policy.EndWait(SteadyClock::now());
    return held;
  }

 private:
  static constexpr std::uint32_t kSleeping = 1;
  static constexpr int kTriesPerClockReading = 16;

  template <class Condition>
  static bool Spin(Condition& holds, SpinPolicy& policy) {
    for (bool spinning = policy.IsHot(); spinning; spinning = policy.KeepSpinning(SteadyClock::now())) {
      for (int i = 0; i < kTriesPerClockReading; ++i) {
        Platform::relaxProcessor();
        if (holds()) return true;
      }
    }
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
