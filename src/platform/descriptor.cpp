#include "platform/descriptor.h"

#include <unistd.h>

#include <cerrno>

namespace QZ::Platform {

void Descriptor::Reset(int fd) noexcept {
  if (fd_ >= 0) {
    const int error = errno;
    ::close(fd_);
    errno = error;
  }
  fd_ = fd < 0 ? -1 : fd;
}

}  // namespace QZ::Platform
