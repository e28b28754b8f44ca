#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/futex.h"
#include "platform/wakeup.h"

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

/// Something that happens shortly before the condition of a wait may come true, and that can wake a sleeper:
/// the sleeper then wakes together with the thread that will make the condition true rather than after it,
/// and looks for the condition while that thread is at work. On a virtual machine a wake-up costs some tens
/// of microseconds, so two in parallel instead of in series save that much.
class Forewarning {
 public:
  /// When a wait that begins `now` should begin to listen. Listening costs more than sleeping on a word, and
  /// only saves time when traffic is sparse.
  virtual SteadyClock::time_point GetListeningStart(SteadyClock::time_point now) = 0;
  /// Once the listening start has come: whether this waiter may listen at all, or has to sleep as without
  /// a forewarning, which then spares it a bell.
  virtual bool TakePlace() { return true; }
  /// Before a sleep: a descriptor that turns readable with the sign, or -1 while listening is not worth it.
  /// The forewarning may also ring `bell` with the sign, since a descriptor is ready only for a while.
  virtual int Listen(Platform::Wakeup& bell) = 0;
  /// After the sleep, which may have ended for another cause: whether the sign came, through the descriptor
  /// (`readable`) or the bell.
  virtual bool StopListening(bool readable) = 0;
  /// The sign came.
  virtual void OnSign(SteadyClock::time_point now) = 0;
  /// After the sign: whether the condition may still come true soon. False within a bounded time.
  virtual bool IsComing(SteadyClock::time_point now) = 0;

 protected:
  ~Forewarning() = default;
};

/// What a spinning waiter does between its looks at the condition, such as fetching itself what it waits
/// for. Never done by a waiter that does not spin.
class SpinChore {
 public:
  virtual void Do() = 0;
  /// The waiter is about to sleep, whether it has spun or not.
  virtual void Rest() {}

 protected:
  ~SpinChore() = default;
};

/// Lets threads wait for a condition on atomics. Whoever makes the condition true, with a sequentially
/// consistent write, then calls `Notify`, which costs one load while nobody sleeps.
/// Makes bells ready for `count` listeners while it lives, so that a process whose threads begin to listen
/// opens no descriptor then, and has as many as before once an attack that made it listen is over.
class BellReservation {
 public:
  explicit BellReservation(std::size_t count);
  BellReservation(const BellReservation&) = delete;
  BellReservation& operator=(const BellReservation&) = delete;
  ~BellReservation();

 private:
  const std::size_t count_;
};

class Notifier {
 public:
  void Notify() {
    if ((word_ & (kSleeping | kListening)) != 0) WakeSleepers();
  }

  /// False when the deadline passes first. With a forewarning, one waiter at a time sleeps listening to it.
  template <class Condition>
  bool WaitUntil(Condition holds, SteadyClock::time_point deadline, SpinPolicy& policy,
                 Forewarning* forewarning = nullptr, SpinChore* chore = nullptr) {
    if (holds()) return true;
    policy.BeginWait(SteadyClock::now());
    const bool held = Spin(holds, policy, chore) || Sleep(holds, deadline, forewarning);
    policy.EndWait(SteadyClock::now());
    return held;
  }

 private:
  /// Somebody may sleep on the word.
  static constexpr std::uint32_t kSleeping = 1;
  /// The listener may sleep: it wants its bell rung.
  static constexpr std::uint32_t kListening = 2;
  static constexpr std::uint32_t kFlags = kSleeping | kListening;
  static constexpr int kTriesPerClockReading = 16;

  enum class Awakening { kRung, kSign, kTimedOut };

  /// The listener's place, for the time of its wait.
  class Listening {
   public:
    explicit Listening(Notifier& notifier);
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;
    ~Listening();

    /// Null when another thread listens already, or there is no bell to spare.
    Platform::Wakeup* GetBell() const { return bell_; }

   private:
    Notifier& notifier_;
    Platform::Wakeup* bell_ = nullptr;
  };

  template <class Condition>
  static bool Spin(Condition& holds, SpinPolicy& policy, SpinChore* chore) {
    for (bool spinning = policy.IsHot(); spinning; spinning = policy.KeepSpinning(SteadyClock::now())) {
      for (int i = 0; i < kTriesPerClockReading; ++i) {
        Platform::relaxProcessor();
        if (chore != nullptr) chore->Do();
        if (holds()) return true;
      }
    }
    if (chore != nullptr) chore->Rest();
    return false;
  }

  template <class Condition>
  bool Sleep(Condition& holds, SteadyClock::time_point deadline, Forewarning* forewarning) {
    if (forewarning != nullptr) {
      const SteadyClock::time_point now = SteadyClock::now();
      const SteadyClock::time_point start = forewarning->GetListeningStart(now);
      if (start >= deadline) return Sleep(holds, deadline, nullptr);
      // A sleep on the word that ends at once would only leave its flag behind, for a notifier to act on.
      if (start > now && Sleep(holds, start, nullptr)) return true;
      if (forewarning->TakePlace()) {
        const Listening listening(*this);
        if (Platform::Wakeup* bell = listening.GetBell()) return Listen(holds, deadline, *forewarning, *bell);
      }
    }
    while (true) {
      const std::uint32_t word = word_.fetch_or(kSleeping) | kSleeping;
      if (holds()) return true;
      if (!SleepOnce(word, deadline)) return false;
      if (holds()) return true;
    }
  }

  template <class Condition>
  bool Listen(Condition& holds, SteadyClock::time_point deadline, Forewarning& forewarning,
              Platform::Wakeup& bell) {
    while (true) {
      PrepareBell(bell);
      const int sign = forewarning.Listen(bell);
      word_.fetch_or(kListening);
      if (holds()) {
        word_.fetch_and(~kListening);
        forewarning.StopListening(false);
        return true;
      }
      const Awakening awakening = SleepListening(bell, sign, deadline);
      const bool forewarned = forewarning.StopListening(awakening == Awakening::kSign);
      if (holds()) return true;
      if (forewarned) {
        if (AwaitAfterSign(holds, forewarning)) return true;
      } else if (awakening == Awakening::kTimedOut) {
        return false;
      }
      if (deadline != kNoDeadline && SteadyClock::now() >= deadline) return holds();
    }
  }

  /// True when the condition came true while the forewarning said it would come.
  template <class Condition>
  static bool AwaitAfterSign(Condition& holds, Forewarning& forewarning) {
    SteadyClock::time_point now = SteadyClock::now();
    forewarning.OnSign(now);
    for (SteadyClock::time_point offer = now; forewarning.IsComing(now); now = SteadyClock::now()) {
      for (int i = 0; i < kTriesPerClockReading; ++i) {
        Platform::relaxProcessor();
        if (holds()) return true;
      }
      if (now >= offer) offer = OfferProcessor();
    }
    return false;
  }

  bool SleepOnce(std::uint32_t word, SteadyClock::time_point deadline);
  /// Before the bell can be rung for a sleep: drains what rang it for the last, which a listener leaves
  /// until then, since an awakened one has better things to do first.
  static void PrepareBell(Platform::Wakeup& bell);
  /// Ends with `kListening` cleared.
  Awakening SleepListening(Platform::Wakeup& bell, int sign, SteadyClock::time_point deadline);
  /// Lets a thread that we wait for, and that may be queued behind us, run. Returns when to do so again.
  static SteadyClock::time_point OfferProcessor();
  void WakeSleepers();

  /// The flags in the lowest bits; the others count the wake-ups.
  std::atomic<std::uint32_t> word_ = 0;
  /// The bell of the one waiter that sleeps listening to a forewarning.
  std::atomic<Platform::Wakeup*> listener_ = nullptr;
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
