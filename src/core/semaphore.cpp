#include <qz/core/semaphore.h>

namespace QZ {

ResultCode Semaphore::Signal() {
  const std::lock_guard lock(mutex_);
  if (units_ == INT32_MAX) return kFail;
  ++units_;
  // Under the lock, because the waiter may destroy the semaphore as soon as it has the unit.
  signalled_.notify_one();
  return kOk;
}

ResultCode Semaphore::Wait() { return TimedWait(-1); }

ResultCode Semaphore::TimedWait(int milliseconds) {
  const auto available = [this] { return units_ > 0; };
  std::unique_lock lock(mutex_);
  if (milliseconds < 0) {
    signalled_.wait(lock, available);
  } else if (!signalled_.wait_for(lock, std::chrono::milliseconds(milliseconds), available)) {
    return kAborted;
  }
  --units_;
  return kOk;
}

}  // namespace QZ
