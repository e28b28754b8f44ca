#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include <qz/core/export.h>
#include <qz/core/result_code.h>

namespace QZ {

/// A counting semaphore that starts at 0. A waiter may destroy it as soon as its wait has returned.
class QZ_API Semaphore {
 public:
  /// Releases one unit; `kFail` when 2^31 - 1 are already available.
  ResultCode Signal();
  /// Takes one unit, waiting for as long as it takes.
  ResultCode Wait();
  /// `kOk` when a unit was taken, `kAborted` when the time ran out. A negative time has no limit.
  ResultCode TimedWait(int milliseconds);

 private:
  std::mutex mutex_;
  std::condition_variable signalled_;
  std::int32_t units_ = 0;
};

}  // namespace QZ
