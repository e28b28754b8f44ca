#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/control_group.h"

namespace QZ {

namespace Platform {
class ChildProcess;
}

/// Launched processes, with all that they start, that are limited and ended together. The kernel keeps the
/// limits where we may make control groups, each member's in a group of its own. What it cannot keep, a
/// thread does by sampling resident memory; it then knows the members by descent, and loses those whose
/// parent has ended.
///
/// Set a group up on one thread; afterwards any thread may add to it.
class ProcessGroup {
 public:
  /// The members also belong to `parent`, which must outlive this group.
  ProcessGroup(const std::string& name, ProcessGroup* parent);
  /// Kills the members.
  ~ProcessGroup();

  /// In bytes, 0 for none. A member above `each` is killed, and so is the largest while all exceed
  /// `together`. Fails only when no thread can be started.
  std::error_code LimitMemory(uint64_t together, uint64_t each);
  /// In percent of all cores.
  std::error_code LimitCpu(uint64_t percent);

  /// Where one starting child goes, with all that it starts.
  struct Entry {
    /// The files through which it enters before it can allocate or start anything.
    std::vector<std::string> entrances;
    /// Its own group, in which the kernel holds it to the limit of each member; null where it cannot.
    std::shared_ptr<Platform::ControlGroup> own;
  };
  /// May be called on any thread.
  Entry PrepareEntry();

  std::vector<std::string> GetEntrances() const { return controlGroup_.GetEntrances(); }
  /// `entry` is what PrepareEntry gave for this child; its own group then lives as long as the record of
  /// the child.
  std::error_code Add(const std::shared_ptr<Platform::ChildProcess>& child, Entry entry = {});

 private:
  struct SampledLimits {
    uint64_t together = 0;
    uint64_t each = 0;
  };
  /// A member to kill, and the limit in bytes that it passed.
  struct Offender {
    int pid;
    uint64_t limit;
  };

  void Remember(const std::shared_ptr<Platform::ChildProcess>& child);
  std::vector<std::shared_ptr<Platform::ChildProcess>> GetChildren();
  std::vector<int> GetMembers();
  void Sample(SampledLimits limits);
  static std::vector<Offender> FindOffenders(const std::vector<int>& members, SampledLimits limits);
  static void KillOffenders(const std::vector<Offender>& offenders);
  /// The smallest of `each` and the limits of members together that the kernel holds, here or above, which
  /// is the one that a member alone reaches first; 0 for none.
  uint64_t FindKernelLimit(uint64_t each) const;
  void StopSampling();

  ProcessGroup* parent_;
  Platform::ControlGroup controlGroup_;
  /// The limit of each member that the kernel holds, in the member's own group; 0 for none.
  uint64_t eachByKernel_ = 0;
  /// The limit of the members together that the kernel holds in this group; 0 for none.
  uint64_t togetherByKernel_ = 0;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::weak_ptr<Platform::ChildProcess>> children_;
  /// Whether there may be members: an empty group is not sampled.
  bool populated_ = false;
  bool stopping_ = false;
  std::thread sampler_;
};

}  // namespace QZ
