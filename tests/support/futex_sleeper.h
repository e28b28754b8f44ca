#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace QZ::Testing {

/// A thread that sleeps on a shared word until it leaves `expected`, as a waiter in another process would.
/// `IsAsleep` tells when it is blocked, so that a test wakes it only then.
class FutexSleeper {
 public:
  FutexSleeper(const std::atomic<std::uint32_t>& word, std::uint32_t expected);
  /// Ends the sleep through the word's own address, also when the wake under test went astray.
  ~FutexSleeper();

  /// Blocked in the kernel on the word now.
  bool IsAsleep() const;
  bool HasWoken() const { return woken_; }

 private:
  const std::atomic<std::uint32_t>& word_;
  std::atomic<pid_t> tid_ = 0;
  std::atomic<bool> leaving_ = false;
  std::atomic<bool> woken_ = false;
  std::jthread thread_;
};

}  // namespace QZ::Testing
