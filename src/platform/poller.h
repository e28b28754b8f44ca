#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/descriptor.h"

namespace QZ::Platform {

/// What a descriptor is watched for. Errors and hang-ups are always reported.
enum class Interest : uint8_t { kNone = 0, kRead = 1, kWrite = 2, kReadWrite = 3 };

/// A time-out that never expires; any negative one means the same.
inline constexpr std::chrono::microseconds kForever{-1};

struct PollEvent {
  uint64_t token = 0;     ///< As given when the descriptor was added.
  bool readable = false;  ///< A read would not block; that includes the end of the stream and errors.
  bool writable = false;  ///< A write would not block; that includes errors.
  bool closed = false;    ///< An error or a hang-up.
};

/// Waits for any of many descriptors, level-triggered. One thread waits; any thread may change the set.
class Poller {
 public:
  /// Throws std::system_error when the process is out of descriptors.
  Poller();

  /// Each of these is false when the system refuses. Remove a descriptor before closing it: a child that is
  /// being started holds a copy for a moment, which would keep the registration alive.
  bool Add(int fd, Interest interest, uint64_t token = 0);
  bool Modify(int fd, Interest interest, uint64_t token = 0);
  bool Remove(int fd);

  /// Readable while a `Wait` would return at once, so that other threads can wake with this one's events.
  int GetDescriptor() const { return epoll_.Get(); }

  /// Blocks until a descriptor is ready or `timeout` has passed; zero only looks. A signal may end the wait
  /// early with no event. The events are valid until the next call.
  std::span<const PollEvent> Wait(std::chrono::microseconds timeout);
  /// How long a `Wait` for `timeout` may last without events: longer where the system only waits for whole
  /// milliseconds.
  static std::chrono::microseconds GetLongestWait(std::chrono::microseconds timeout);

 private:
  Descriptor epoll_;
  std::vector<PollEvent> ready_;
};

/// Waits for one descriptor, through signals. True when it is ready, failed or hung up; false on time-out.
bool waitUntilReady(int fd, Interest interest, std::chrono::microseconds timeout);

/// Waits until one of at most 32 descriptors is readable, failed or hung up, or `timeout` has passed;
/// negative descriptors are left out. A signal may end the wait early. Bit i of the result stands for
/// `fds[i]`.
uint32_t waitUntilAnyReadable(std::span<const int> fds, std::chrono::microseconds timeout);

}  // namespace QZ::Platform
