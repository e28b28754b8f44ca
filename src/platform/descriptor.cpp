#include "platform/descriptor.h"

#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace QZ::Platform {
namespace {

std::atomic<uint64_t> limitBeforeRaise{0};

}  // namespace

void Descriptor::Reset(int fd) noexcept {
  if (fd_ >= 0) {
    const int error = errno;
    ::close(fd_);
    errno = error;
  }
  fd_ = fd < 0 ? -1 : fd;
}

Descriptor reserveDescriptor() { return Descriptor(::eventfd(0, EFD_CLOEXEC)); }

void raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max) return;
  limitBeforeRaise = std::exchange(limit.rlim_cur, limit.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

std::optional<uint64_t> originalDescriptorLimit() {
  const uint64_t limit = limitBeforeRaise;
  return limit != 0 ? std::optional(limit) : std::nullopt;
}

}  // namespace QZ::Platform
