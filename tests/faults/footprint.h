#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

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

/// How many times a growth attack is repeated: FAULT_TEST_CYCLES, else `otherwise`.
std::size_t faultTestCycles(std::size_t otherwise);

std::size_t countDescriptors(int pid);
/// Its resident memory, without files and shared mappings.
std::uint64_t privateBytesOf(int pid);
std::chrono::milliseconds processorTimeOf(int pid);
/// The files of /dev/shm that it has mapped, by inode: a mapping does not know the name it was given later.
std::set<std::uint64_t> sharedMemoryOf(int pid);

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
