#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <qz/core/result_code.h>

#include "system/process_group.h"

namespace QZ {

/// Confines launched processes, and what they start, to memory and processor limits. The hypervisor has one
/// top box, "_internals_", and beneath it one for each pool; a process is subject to the limits of both, and
/// where control groups can be made the kernel holds each process of a pool to its own limit. A process that
/// exceeds a memory limit is killed. The calling process is never boxed.
///
/// Set a box up on one thread; afterwards any thread may launch into it. Errors are appended to `error`.
class Boxing {
 public:
  static constexpr uint32_t kMemoryFlag = 1;
  static constexpr uint32_t kCpuFlag = 2;

  static constexpr char kInternals[] = "_internals_";
  static constexpr char kUsers[] = "_users_";
  static constexpr char kCpuController[] = "cpu,cpuacct";
  static constexpr char kMemoryController[] = "memory";

  /// Memory in MiB, processor time in percent of all cores; 0 is no limit.
  struct Limits {
    uint64_t jobMemory = 0;
    uint64_t processMemory = 0;
    uint64_t internalMemory = 0;
    uint64_t cpuRate = 0;
    uint64_t secondCpuRate = 0;

    bool operator==(const Limits&) const = default;
  };

  /// A memory limit is 0 for none, and otherwise at least 10. The box keeps its parent alive.
  Boxing(std::string name, std::shared_ptr<Boxing> parent, uint64_t jobMemoryLimitInMB,
         uint64_t processMemoryLimitInMB, uint32_t flags);
  /// Ends the members, if ApplyController or CreateUserMemoryJob gave the box a job of its own.
  ~Boxing();

  /// Only for "_internals_": the limits that ApplyController applies. The rates are clamped to 5..95, unless
  /// the first is 0.
  void SetInternalLimits(uint64_t memoryLimitInMB, uint64_t cpuRate, uint64_t secondCpuRate);
  /// Gives the box its job and applies one controller, if its flag is set. Memory can always be limited; the
  /// processor cap fails without the right to make control groups.
  ResultCode ApplyController(const std::string& controller, std::string& error);
  /// Gives a pool's box a job with the limits of the constructor; nothing for "_internals_" and "_users_", or
  /// without the memory flag. Clears `error` first.
  void CreateUserMemoryJob(std::string& error);

  /// The files through which a starting child enters the box, before it can allocate or start anything.
  std::vector<std::string> GetEntrances() const;
  /// The same for one child, with a group of its own where the kernel can hold it to the per-process limit.
  ProcessGroup::Entry PrepareEntry() const;
  /// Makes the child a member of the parent's job and of this box's own, where `entry` prepared it.
  ResultCode AssignProcess(const std::shared_ptr<Platform::ChildProcess>& child, ProcessGroup::Entry entry,
                           std::string& error);

  const std::string& GetName() const { return name_; }
  const Limits& GetLimits() const { return limits_; }

 private:
  ProcessGroup& CreateJob();
  /// The innermost job that this box's processes belong to, or null.
  ProcessGroup* FindJob() const;

  std::string name_;
  std::shared_ptr<Boxing> parent_;
  Limits limits_;
  uint32_t flags_;
  std::unique_ptr<ProcessGroup> job_;
};

}  // namespace QZ
