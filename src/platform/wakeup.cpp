/*
 * Wraps a non-blocking eventfd: each signal adds to its counter, and one successful read takes the
 * whole count and sets it back to zero.
 */
#include "platform/wakeup.h"

#include <sys/eventfd.h>

#include <cerrno>
#include <system_error>

namespace QZ::Platform {

Wakeup::Wakeup() : event_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!event_) throw std::system_error(errno, std::generic_category(), "eventfd");
}

void Wakeup::Signal() { ::eventfd_write(event_.Get(), 1); }

bool Wakeup::Drain() {
  eventfd_t count = 0;
  // At a count of zero the read fails at once, which gives false.
  return ::eventfd_read(event_.Get(), &count) == 0;
}

}  // namespace QZ::Platform
