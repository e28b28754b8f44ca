#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace QZ::Platform {

/// Where a process stands in one hierarchy of control groups.
struct Hierarchy {
  std::string folder;
  bool unified = false;

  bool operator==(const Hierarchy&) const = default;
};

/// Finds the hierarchy that has `controller`, given the texts of /proc/self/cgroup and /proc/self/mountinfo.
std::optional<Hierarchy> locateHierarchy(std::string_view controller, std::string_view groups,
                                         std::string_view mounts);

/// A control group beneath our own or beneath another ControlGroup, which must outlive it. It exists only in
/// the hierarchies whose controllers it uses. Set it up on one thread; the const members are thread-safe.
class ControlGroup {
 public:
  ControlGroup(std::string_view name, ControlGroup* parent);
  ControlGroup(const ControlGroup&) = delete;
  ControlGroup& operator=(const ControlGroup&) = delete;
  /// Removes the group, whose members should have ended.
  ~ControlGroup();

  /// Limits the members' memory together, swap included; 0 only makes the group. The kernel kills to keep it.
  std::error_code LimitMemory(uint64_t bytes);
  /// Caps the members' processor time, in percent of one core.
  std::error_code LimitCpu(uint64_t percent);
  /// A group beneath this one whose memory the kernel holds to `bytes`, for one process. Null unless this
  /// group has the memory controller. Unlike the set-up above, this may be called on any thread. Once the
  /// process has entered it, the child may outlive this group; it tries to remove itself only once, as the
  /// group of a process that has ended, and what stays goes with this group.
  std::unique_ptr<ControlGroup> MakeMemoryLimitedChild(std::string_view name, uint64_t bytes);

  /// False while no limit could be set up, so that the group knows no members.
  bool Exists() const { return !folders_.empty(); }
  /// The files to which a pid is written to put it under the limits of this group and its ancestors.
  std::vector<std::string> GetEntrances() const;
  std::error_code Add(int pid) const;
  /// The processes in this group and beneath it.
  std::vector<int> GetMembers() const;

  /// A function that gives true once for each member that the kernel killed for lack of memory. It may
  /// outlive the group. Empty without a memory controller.
  std::function<bool()> GetMemoryKillProbe() const;

  /// Removes the empty groups of processes that are gone.
  static void SweepAbandoned();

 private:
  std::error_code Use(const Hierarchy* hierarchy, std::string_view controller);
  /// Makes this group's folder beneath `above`; leaves the parent alone.
  std::error_code Make(const Hierarchy& hierarchy, const std::string& above, std::string_view controller);
  std::error_code SetMemoryLimit(const Hierarchy& hierarchy, uint64_t bytes);

  std::string name_;
  ControlGroup* parent_;
  std::map<const Hierarchy*, std::string> folders_;
  std::function<bool()> memoryKillProbe_;
  /// How often the destructor tries to remove a group that is still busy.
  int removalAttempts_ = kPatientRemovalAttempts;
  /// A process that is exiting keeps its group busy for a moment after it has left the list of members.
  static constexpr int kPatientRemovalAttempts = 1000;
};

}  // namespace QZ::Platform
