#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/shared_memory.h"

namespace QZ {

/// Memory for new shared-memory connections, reserved ahead on helper threads. Reserving a connection's
/// mapping takes about a millisecond, nearly all of it in the kernel, so a process that opens many
/// connections at once would otherwise spend that time once per connection on its engine thread. Spares are
/// made only while they are being taken and while memory is plentiful, have no name, and are let go once none
/// was taken for a while.
class ShmSpares {
 public:
  static constexpr std::size_t kMostSpares = 4;
  static constexpr std::size_t kHelpers = 3;
  static constexpr std::chrono::seconds kLifetime{5};
  /// Spares are made only while the free memory exceeds this many of them, so that they never take what
  /// another connection needs.
  static constexpr std::uint64_t kHeadroom = 64;

  /// Spares of `size` bytes, let go after `lifetime` without a `Take`. No thread starts before the first.
  explicit ShmSpares(std::uint64_t size, std::chrono::milliseconds lifetime = kLifetime)
      : size_(size), lifetime_(lifetime) {}
  ShmSpares(const ShmSpares&) = delete;
  ShmSpares& operator=(const ShmSpares&) = delete;
  ~ShmSpares();

  /// Reserved memory without a name: a spare when one is ready, else reserved on the calling thread. Null
  /// when reserving fails. Any thread.
  std::unique_ptr<Platform::SharedMemory> Take();
  /// How many spares are ready now.
  std::size_t CountReady() const;

 private:
  using Clock = std::chrono::steady_clock;

  std::unique_ptr<Platform::SharedMemory> Reserve() const;
  std::unique_ptr<Platform::SharedMemory> ReserveSpare() const;
  void Help(const std::stop_token& stop);
  bool IsWanted(Clock::time_point now) const;

  const std::uint64_t size_;
  const Clock::duration lifetime_;

  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::vector<std::unique_ptr<Platform::SharedMemory>> ready_;
  std::size_t reserving_ = 0;
  Clock::time_point lastTaken_;
  std::vector<std::jthread> helpers_;
};

}  // namespace QZ
