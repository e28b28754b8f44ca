#include "engine/waiting.h"

#include <algorithm>

namespace QZ {

SteadyClock::time_point deadlineAfter(std::int32_t milliseconds) {
  return milliseconds < 0 ? kNoDeadline : SteadyClock::now() + std::chrono::milliseconds(milliseconds);
}

void SpinPolicy::OnWaitEnded(SteadyClock::duration waited) {
  if (ShouldSpin() && waited <= kSpinTime) {
    if (penalty_ > 1) --penalty_;
  } else if (ShouldSpin()) {
    cooldown_ = penalty_;
    penalty_ = std::min(penalty_ * 2, kMaxPenalty);
  } else if (waited <= kShortWait) {
    --cooldown_;
  }
  if (waited > kShortWait) cooldown_ = std::max(cooldown_, kWarmUpWaits);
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
