#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

// What processes take from the machine, as the kernel sees it.

namespace QZ::Testing {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kUnderSanitizers = true;
#else
inline constexpr bool kUnderSanitizers = false;
#endif
/// What the sanitizers keep of freed blocks before anything reuses them, which resident memory counts too.
inline constexpr std::uint64_t kSanitizerSlack = kUnderSanitizers ? std::uint64_t{1024} << 20 : 0;
/// How far a victim's resident memory may drift while it is attacked and recovers.
inline constexpr std::uint64_t kGrowthAllowance = (std::uint64_t{8} << 20) + kSanitizerSlack;
/// How soon an honest peer must be answered while a crowd of strangers attacks. The sanitizers make each
/// of the strangers' requests that waits ahead of it cost ten times as much, which proves nothing about a
/// bound.
inline constexpr std::chrono::milliseconds kHonestPatience =
    kUnderSanitizers ? std::chrono::milliseconds(kPatience) : std::chrono::seconds(1);
/// What a victim may hold above its start while a crowd attacks it in a way whose own bound is far below
/// this (compression states, subscriptions, waiting selections): it leaves room for the allocator's keeping
/// and the connections.
inline constexpr std::uint64_t kAttackAllowance = (std::uint64_t{64} << 20) + kSanitizerSlack;
/// What an idle connection of a stranger takes of a victim besides what it sends and is sent: its transport,
/// its record, its shares and its place in the poller. About 2 KiB on a worker and on a hypervisor.
inline constexpr std::uint64_t kConnectionCost = 4 * 1024;
/// The allocator's settings, as GLIBC_TUNABLES, for a victim whose memory must come back once it has freed
/// what an attack made it hold. By default, freeing a block of more than 128 KiB raises the size above which
/// memory is kept, up to 64 MiB, and each thread's heap then keeps what it frees: how much stays depends on
/// which blocks the attack happened to make large, and a busy machine changes that. With fixed thresholds,
/// what is freed goes back to the system, and resident memory tells what the victim still holds.
inline constexpr char kReturningAllocator[] =
    "glibc.malloc.trim_threshold=131072:glibc.malloc.mmap_threshold=131072";

/// The count that the environment variable `name` gives, else `otherwise`: what a run may scale an attack to.
std::size_t countFromEnvironment(const char* name, std::size_t otherwise);
/// What a crowd of `strangers` may make a victim hold above its start, as the victim's bounds set it, when
/// each of them sends messages of at most `message` bytes, `largest` is the largest message or answer of any
/// one peer, and `peers` honest peers come besides: what they have sent and that waits to be dispatched, past
/// which each may still finish the message that it is in the middle of (within the budget of unfinished
/// messages) and one round of reading more; what waits for them all, with one answer made past that and the
/// handler's copy of it; what message memory keeps for reuse; and their connections.
std::uint64_t crowdAllowance(std::size_t strangers, std::size_t message, std::size_t largest,
                             std::size_t peers);
/// How many strangers a crowd has: `otherwise`, at most FAULT_TEST_STRANGERS, and at most a hundred under the
/// sanitizers, which make each of them several times costlier to serve.
std::size_t strangersAtMost(std::size_t otherwise);
/// How many times a growth attack is repeated: FAULT_TEST_CYCLES, else `otherwise`.
std::size_t faultTestCycles(std::size_t otherwise);

std::size_t countDescriptors(int pid);
/// Its resident memory, without files and shared mappings.
std::uint64_t privateBytesOf(int pid);
/// The bytes that the connections from `source` to `port` on loopback have brought and that the process
/// that listens there has not read yet.
std::size_t unreadFrom(const char* source, int port);
/// Whether it has not ended: one that has, even before it is waited for, holds no memory.
bool isRunning(int pid);
std::chrono::milliseconds processorTimeOf(int pid);
/// The files of /dev/shm that it has mapped, by inode: a mapping does not know the name it was given later.
std::set<std::uint64_t> sharedMemoryOf(int pid);

/// Waits until the process `pid` holds no more than `descriptors`; when it does not in time, says how many
/// more it holds.
testing::AssertionResult descriptorsBackTo(int pid, std::size_t descriptors);
/// Waits until the private memory of the process `pid` is within kGrowthAllowance of `start`; when it is not
/// in time, says how much more it holds.
testing::AssertionResult memoryBackTo(int pid, std::uint64_t start);

/// Expects the process `pid` to come back, after `rounds` of `what`, to the `descriptors` that it held before
/// and to its private `memory` before within kGrowthAllowance, and prints both.
void expectGivenBack(int pid, std::size_t descriptors, std::uint64_t memory, int rounds, const char* what);

/// The highest private memory of a process while it is watched, read every few milliseconds from a thread of
/// its own.
class PeakMemory {
 public:
  explicit PeakMemory(int pid);
  PeakMemory(const PeakMemory&) = delete;
  PeakMemory& operator=(const PeakMemory&) = delete;
  ~PeakMemory() { Stop(); }

  /// Ends the watch; the highest seen.
  std::uint64_t Stop();

 private:
  std::atomic<bool> stop_ = false;
  std::atomic<std::uint64_t> peak_ = 0;
  std::thread watcher_;
};

/// Tells what one test's processes leave behind from what those of other tests own.
class Footprint {
 public:
  /// Every process that has this variable in its environment is ours.
  static constexpr char kVariable[] = "FAULT_TEST_RUN";

  Footprint();
  const std::string& Value() const { return value_; }

  /// Call it before a process is killed or stopped: notes what it and its descendants hold.
  void Note(int pid);

  /// Describe those of ours that exist now.
  std::vector<std::string> Processes() const;
  std::vector<std::string> SharedMemoryNames() const;
  std::vector<std::string> ControlGroups() const;

 private:
  std::string value_;
  std::set<int> pids_;
  std::set<std::uint64_t> inodes_;
};

}  // namespace QZ::Testing
