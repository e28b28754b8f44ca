#include "platform/futex.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <climits>
#include <ctime>

namespace QZ::Platform {

namespace {

/// `processOnly` for a word that no other process maps: the kernel then finds its sleepers faster.
void futexWait(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
               std::chrono::nanoseconds timeout, bool processOnly) {
  const auto seconds = std::chrono::floor<std::chrono::seconds>(timeout);
  const timespec limit{.tv_sec = seconds.count(), .tv_nsec = (timeout - seconds).count()};
  ::syscall(SYS_futex, &word, processOnly ? FUTEX_WAIT_PRIVATE : FUTEX_WAIT, expected,
            timeout.count() < 0 ? nullptr : &limit);
}

void futexWake(const std::atomic<std::uint32_t>& word, bool processOnly) {
  ::syscall(SYS_futex, &word, processOnly ? FUTEX_WAKE_PRIVATE : FUTEX_WAKE, INT_MAX);
}

}  // namespace

void sleepOnWord(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                 std::chrono::nanoseconds timeout) {
  futexWait(word, expected, timeout, true);
}

void wakeSleepersOn(const std::atomic<std::uint32_t>& word) { futexWake(word, true); }

void sleepOnSharedWord(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                       std::chrono::nanoseconds timeout) {
  futexWait(word, expected, timeout, false);
}

void wakeSharedSleepersOn(const std::atomic<std::uint32_t>& word) { futexWake(word, false); }

void relaxProcessor() { __builtin_ia32_pause(); }

}  // namespace QZ::Platform
