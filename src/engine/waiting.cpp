#include "engine/waiting.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/machine.h"
#include "platform/poller.h"

namespace QZ {
namespace {

using namespace std::chrono_literals;

/// Also the longest single spin.
constexpr auto kShortWait = 500us;
constexpr unsigned kWarmUpWaits = 4;
/// Waker and sleeper together, on a virtual machine.
constexpr auto kWakeUpCost = 50us;

constexpr auto kOfferInterval = 5us;
/// A hot wait mostly ends within a round trip between processes. An offer costs a system call, during which
/// the thread does not look, so the first one comes only once the wait has outlasted that.
constexpr auto kFirstOffer = 25us;
constexpr auto kMinSuspension = 10ms;
constexpr auto kMaxSuspension = 1s;

/// Whether every processor has a task that wants it, which the caller cannot tell from its own.
bool areAllProcessorsWanted() {
  static const std::uint64_t processors = std::max(std::thread::hardware_concurrency(), 1U);
  const std::uint64_t runnable = Platform::runnableTasks();
  return runnable == 0 || runnable > processors;
}

/// The bells of threads that listen to forewarnings, each lent for one wait. A notifier may ring a bell a
/// little after its listener has left, so a bell is never closed: it passes to another listener, which only
/// wakes once in vain. So there are never more bells than listeners at once, however many threads wait; and
/// those that a reservation asks for are made with it, so that listening opens no descriptor.
class Bells {
 public:
  static Bells& Get() {
    static Bells* const bells = new Bells;  // Outlives the threads that give theirs back at exit.
    return *bells;
  }

  Platform::Wakeup* Take() {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) {
      try {
        spare_.push_back(new Platform::Wakeup);
        ++made_;
      } catch (const std::system_error&) {
        return nullptr;
      }
    }
    Platform::Wakeup* bell = spare_.back();
    spare_.pop_back();
    return bell;
  }

  void GiveBack(Platform::Wakeup* bell) {
    const std::lock_guard lock(mutex_);
    spare_.push_back(bell);
  }

  void Reserve(std::size_t count) {
    const std::lock_guard lock(mutex_);
    reserved_ += count;
    try {
      for (; made_ < reserved_; ++made_) spare_.push_back(new Platform::Wakeup);
    } catch (const std::system_error&) {
      // A listener that finds no bell sleeps as without a forewarning.
    }
  }

  void Unreserve(std::size_t count) {
    const std::lock_guard lock(mutex_);
    reserved_ -= count;
  }

 private:
  std::mutex mutex_;
  std::vector<Platform::Wakeup*> spare_;
  std::size_t reserved_ = 0;
  std::size_t made_ = 0;
};

/// The bell that this thread's last listening wait found rung and left undrained, so as to get to its work
/// first. A bell lent to another thread meanwhile wakes that one once in vain, which then drains it.
thread_local const Platform::Wakeup* undrainedBell = nullptr;

}  // namespace

SteadyClock::time_point deadlineAfter(std::int32_t milliseconds) {
  return milliseconds < 0 ? kNoDeadline : SteadyClock::now() + std::chrono::milliseconds(milliseconds);
}

void SpinPolicy::BeginWait(SteadyClock::time_point now) {
  const bool hot = shortWaits_ == kWarmUpWaits && !saving_ && now >= suspendedUntil_;
  waitStart_ = now;
  spinUntil_ = hot ? now + kShortWait : now;
  nextOffer_ = now + kFirstOffer;
}

bool SpinPolicy::KeepSpinning(SteadyClock::time_point now) {
  if (now >= spinUntil_) return false;
  if (now < nextOffer_) return true;

  // The thread that we wait for may be queued behind us.
  const SteadyClock::time_point offered = SteadyClock::now();
  std::this_thread::yield();
  const SteadyClock::time_point back = SteadyClock::now();
  nextOffer_ = back + kOfferInterval;
  if (back - offered > kShortWait) {
    OnProcessorTaken(back);
  } else if (back - offered > kOfferInterval) {
    // Another thread ran on this processor. Spinning on, every hand-over between the two would wait for an
    // offer; asleep, this one is woken on a free processor if there is one.
    spinUntil_ = std::min(spinUntil_, back);
  }
  return back < spinUntil_;
}

void SpinPolicy::OnProcessorTaken(SteadyClock::time_point now) {
  // Spinning on, the thread would lose its processor at every offer; asleep, it is woken on a free one.
  spinUntil_ = std::min(spinUntil_, now);
  // Only a machine without a free processor is a reason not to spin for a while.
  if (!areAllProcessorsWanted()) return;
  const bool again = now - suspendedUntil_ < suspension_;
  suspension_ = again ? std::min<SteadyClock::duration>(4 * suspension_, kMaxSuspension) : kMinSuspension;
  suspendedUntil_ = now + suspension_;
}

void SpinPolicy::EndWait(SteadyClock::time_point now) {
  shortWaits_ = now - waitStart_ <= kShortWait ? std::min(shortWaits_ + 1, kWarmUpWaits) : 0;
  const SteadyClock::duration spun = std::min(now, spinUntil_) - waitStart_;
  credit_ = std::min<SteadyClock::duration>(credit_ + kWakeUpCost - spun, kMaxCredit);
  saving_ = saving_ ? credit_ < kMaxCredit : credit_.count() <= 0;
}

bool Notifier::SleepOnce(std::uint32_t word, SteadyClock::time_point deadline) {
  std::chrono::nanoseconds timeout{-1};
  if (deadline != kNoDeadline) {
    timeout = deadline - SteadyClock::now();
    if (timeout.count() <= 0) return false;
  }
  Platform::sleepOnWord(word_, word, timeout);
  return true;
}

BellReservation::BellReservation(std::size_t count) : count_(count) { Bells::Get().Reserve(count_); }

BellReservation::~BellReservation() { Bells::Get().Unreserve(count_); }

Notifier::Listening::Listening(Notifier& notifier) : notifier_(notifier) {
  if (notifier_.listener_.load(std::memory_order_relaxed) != nullptr) return;
  Platform::Wakeup* bell = Bells::Get().Take();
  if (bell == nullptr) return;
  Platform::Wakeup* none = nullptr;
  if (notifier_.listener_.compare_exchange_strong(none, bell)) {
    bell_ = bell;
  } else {
    Bells::Get().GiveBack(bell);
  }
}

Notifier::Listening::~Listening() {
  if (bell_ == nullptr) return;
  notifier_.listener_ = nullptr;
  Bells::Get().GiveBack(bell_);
}

void Notifier::PrepareBell(Platform::Wakeup& bell) {
  if (std::exchange(undrainedBell, nullptr) == &bell) bell.Drain();
}

Notifier::Awakening Notifier::SleepListening(Platform::Wakeup& bell, int sign,
                                             SteadyClock::time_point deadline) {
  std::chrono::microseconds timeout = Platform::kForever;
  if (deadline != kNoDeadline) {
    timeout = std::chrono::ceil<std::chrono::microseconds>(deadline - SteadyClock::now());
    if (timeout.count() <= 0) {
      word_.fetch_and(~kListening);
      return Awakening::kTimedOut;
    }
  }
  const int descriptors[] = {bell.GetDescriptor(), sign};
  const std::uint32_t ready = Platform::waitUntilAnyReadable(descriptors, timeout);
  // Awake, the listener needs no ringing; a notifier that saw the flag already may still ring in vain.
  word_.fetch_and(~kListening);
  if ((ready & 1) != 0) undrainedBell = &bell;
  if ((ready & 2) != 0) return Awakening::kSign;
  return ready == 0 && deadline != kNoDeadline && SteadyClock::now() >= deadline ? Awakening::kTimedOut
                                                                                 : Awakening::kRung;
}

SteadyClock::time_point Notifier::OfferProcessor() {
  std::this_thread::yield();
  return SteadyClock::now() + kOfferInterval;
}

void Notifier::WakeSleepers() {
  // Clearing the flags carries into the count. Of several notifiers, one makes the calls.
  std::uint32_t word = word_;
  while ((word & kFlags) != 0) {
    if (!word_.compare_exchange_weak(word, (word | kFlags) + 1)) continue;
    // The listener first: a sleeper's flag may be left from a wait that timed out.
    if ((word & kListening) != 0) {
      if (Platform::Wakeup* bell = listener_.load()) bell->Signal();
    }
    if ((word & kSleeping) != 0) Platform::wakeSleepersOn(word_);
    return;
  }
}

void BriefMutex::LockContended() {
  constexpr int kTries = 40;
  constexpr int kPausesPerTry = 4;
  for (int i = 0; i < kTries; ++i) {
    for (int pause = 0; pause < kPausesPerTry; ++pause) Platform::relaxProcessor();
    if (mutex_.try_lock()) return;
  }
  mutex_.lock();
}

}  // namespace QZ
