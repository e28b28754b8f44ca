#include "engine/waiting.h"

#include <algorithm>
#include <thread>

#include "platform/machine.h"

namespace QZ {
namespace {

using namespace std::chrono_literals;

/// Also the longest single spin.
constexpr auto kShortWait = 500us;
constexpr unsigned kWarmUpWaits = 4;
/// Waker and sleeper together, on a virtual machine.
constexpr auto kWakeUpCost = 50us;

constexpr auto kOfferInterval = 5us;
constexpr auto kMinSuspension = 10ms;
constexpr auto kMaxSuspension = 1s;

/// Whether every processor has a task that wants it, which the caller cannot tell from its own.
bool areAllProcessorsWanted() {
  static const std::uint64_t processors = std::max(std::thread::hardware_concurrency(), 1U);
  const std::uint64_t runnable = Platform::runnableTasks();
  return runnable == 0 || runnable > processors;
}

}  // namespace

SteadyClock::time_point deadlineAfter(std::int32_t milliseconds) {
  return milliseconds < 0 ? kNoDeadline : SteadyClock::now() + std::chrono::milliseconds(milliseconds);
}

void SpinPolicy::BeginWait(SteadyClock::time_point now) {
  const bool hot = shortWaits_ == kWarmUpWaits && !saving_ && now >= suspendedUntil_;
  waitStart_ = now;
  spinUntil_ = hot ? now + kShortWait : now;
  nextOffer_ = now + kOfferInterval;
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

void Notifier::WakeSleepers() {
  // Adding one clears the bit and carries into the count. Of several notifiers, one makes the call.
  std::uint32_t word = word_;
  if ((word & kSleeping) != 0 && word_.compare_exchange_strong(word, word + 1)) {
    Platform::wakeSleepersOn(word_);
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
