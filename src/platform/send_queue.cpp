#include "platform/send_queue.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>

namespace QZ::Platform {

std::size_t countUnsentBytes(int socket) {
  int count = 0;
  return ::ioctl(socket, SIOCOUTQNSD, &count) == 0 ? static_cast<std::size_t>(count) : 0;
}

}  // namespace QZ::Platform
