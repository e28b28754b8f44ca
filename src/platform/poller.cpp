#include "platform/poller.h"

#include <poll.h>
#include <sys/epoll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <system_error>

namespace QZ::Platform {
namespace {

using std::chrono::microseconds;

constexpr int kMaxEventsPerWait = 256;

bool wants(Interest interest, Interest what) { return interest == what || interest == Interest::kReadWrite; }

timespec toTimespec(microseconds duration) {
  return {duration.count() / 1'000'000, duration.count() % 1'000'000 * 1000};
}

bool control(int epoll, int operation, int fd, Interest interest, uint64_t token) {
  epoll_event event{};
  if (wants(interest, Interest::kRead)) event.events |= EPOLLIN;
  if (wants(interest, Interest::kWrite)) event.events |= EPOLLOUT;
  event.data.u64 = token;
  return ::epoll_ctl(epoll, operation, fd, &event) == 0;
}

/// Older kernels, and some sandboxes, only wait for whole milliseconds.
std::atomic<bool> precise{true};

int waitForEvents(int epoll, epoll_event* events, microseconds timeout) {
  if (timeout.count() <= 0)
    return ::epoll_wait(epoll, events, kMaxEventsPerWait, timeout.count() < 0 ? -1 : 0);

  if (precise.load(std::memory_order_relaxed)) {
    const timespec limit = toTimespec(timeout);
    const int count = ::epoll_pwait2(epoll, events, kMaxEventsPerWait, &limit, nullptr);
    if (count >= 0 || (errno != ENOSYS && errno != EPERM)) return count;
    precise.store(false, std::memory_order_relaxed);
  }
  const int64_t milliseconds = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return ::epoll_wait(epoll, events, kMaxEventsPerWait,
                      static_cast<int>(std::min<int64_t>(milliseconds, INT_MAX)));
}

}  // namespace

Poller::Poller() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {
  if (!epoll_) throw std::system_error(errno, std::generic_category(), "epoll_create1");
}

bool Poller::Add(int fd, Interest interest, uint64_t token) {
  return control(epoll_.Get(), EPOLL_CTL_ADD, fd, interest, token);
}

bool Poller::Modify(int fd, Interest interest, uint64_t token) {
  return control(epoll_.Get(), EPOLL_CTL_MOD, fd, interest, token);
}

bool Poller::Remove(int fd) { return control(epoll_.Get(), EPOLL_CTL_DEL, fd, Interest::kNone, 0); }

microseconds Poller::GetLongestWait(microseconds timeout) {
  if (timeout.count() <= 0 || precise.load(std::memory_order_relaxed)) return timeout;
  return std::chrono::ceil<std::chrono::milliseconds>(timeout);
}

std::span<const PollEvent> Poller::Wait(microseconds timeout) {
  epoll_event events[kMaxEventsPerWait];
  const int count = waitForEvents(epoll_.Get(), events, timeout);
  ready_.clear();
  for (int i = 0; i < count; ++i) {
    const uint32_t bits = events[i].events;
    const bool closed = (bits & (EPOLLERR | EPOLLHUP)) != 0;
    ready_.push_back(
        {events[i].data.u64, closed || (bits & EPOLLIN) != 0, closed || (bits & EPOLLOUT) != 0, closed});
  }
  return ready_;
}

bool waitUntilReady(int fd, Interest interest, microseconds timeout) {
  pollfd entry{fd, 0, 0};
  if (wants(interest, Interest::kRead)) entry.events |= POLLIN;
  if (wants(interest, Interest::kWrite)) entry.events |= POLLOUT;

  const auto start = std::chrono::steady_clock::now();
  for (microseconds left = timeout;;) {
    const timespec limit = toTimespec(left);
    const int count = ::ppoll(&entry, 1, timeout.count() < 0 ? nullptr : &limit, nullptr);
    if (count >= 0 || errno != EINTR) return count > 0;
    const auto elapsed = std::chrono::duration_cast<microseconds>(std::chrono::steady_clock::now() - start);
    left = std::max(timeout - elapsed, microseconds::zero());
  }
}

uint32_t waitUntilAnyReadable(std::span<const int> fds, microseconds timeout) {
  constexpr std::size_t kMaxDescriptors = 32;
  pollfd entries[kMaxDescriptors];
  const std::size_t count = std::min(fds.size(), kMaxDescriptors);
  for (std::size_t i = 0; i < count; ++i) entries[i] = {fds[i], POLLIN, 0};
  const timespec limit = toTimespec(timeout);
  if (::ppoll(entries, count, timeout.count() < 0 ? nullptr : &limit, nullptr) <= 0) return 0;
  uint32_t ready = 0;
  for (std::size_t i = 0; i < count; ++i) {
    if (entries[i].revents != 0) ready |= uint32_t{1} << i;
  }
  return ready;
}

}  // namespace QZ::Platform
