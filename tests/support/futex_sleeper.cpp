/*
 * Keeps a thread asleep on a futex word while the word holds an expected value, and tells whether
 * it really sleeps.
 */
#include "support/futex_sleeper.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <string>

#include "platform/futex.h"

namespace QZ::Testing {

FutexSleeper::FutexSleeper(const std::atomic<std::uint32_t>& word, std::uint32_t expected)
    : word_(word), thread_([this, expected] {
        tid_ = static_cast<pid_t>(::gettid());
        // A wake alone does not end the sleep; the word must have changed or the destructor must
        // have run.
        while (word_ == expected && !leaving_)
          Platform::sleepOnSharedWord(word_, expected, std::chrono::nanoseconds(-1));
        woken_ = true;
      }) {}

FutexSleeper::~FutexSleeper() {
  leaving_ = true;
  // Repeated, because a wake is lost if the thread has tested `leaving_` but is not asleep yet.
  while (!woken_) {
    Platform::wakeSharedSleepersOn(word_);
    std::this_thread::yield();
  }
}

bool FutexSleeper::IsAsleep() const {
  if (tid_ == 0) return false;
  // While a thread is blocked in a system call, this file starts with the call's number.
  std::ifstream file("/proc/self/task/" + std::to_string(tid_) + "/syscall");
  // For a running thread the file holds a word instead of a number, so the extraction fails and
  // the answer is false.
  long number = -1;
  return file >> number && number == SYS_futex;
}

}  // namespace QZ::Testing
