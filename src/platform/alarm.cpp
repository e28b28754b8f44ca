/*
 * Wraps a one-shot kernel timer whose descriptor can be polled beside others.
 */
#include "platform/alarm.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>

namespace QZ::Platform {

Alarm::Alarm() : timer_(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK)) {
  if (!timer_) throw std::system_error(errno, std::generic_category(), "timerfd_create");
}

void Alarm::Ring(std::chrono::nanoseconds delay) {
  // A zero setting would disarm the timer.
  const auto nanoseconds = std::max<std::int64_t>(delay.count(), 1);
  itimerspec setting{};
  // Relative, and with no interval, so it rings once: 2.5 s becomes 2 and 500'000'000.
  setting.it_value.tv_sec = static_cast<time_t>(nanoseconds / 1'000'000'000);
  setting.it_value.tv_nsec = static_cast<long>(nanoseconds % 1'000'000'000);
  ::timerfd_settime(timer_.Get(), 0, &setting, nullptr);
}

bool Alarm::Drain() {
  std::uint64_t expirations = 0;
  // Reading resets the descriptor; if it has not rung, the non-blocking read fails and gives
  // false.
  return ::read(timer_.Get(), &expirations, sizeof expirations) == sizeof expirations;
}

}  // namespace QZ::Platform
