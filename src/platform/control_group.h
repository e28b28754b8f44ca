#pragma once

#include <cstdint>
#include <functional>
#include <map>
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

  std::string name_;
  ControlGroup* parent_;
  std::map<const Hierarchy*, std::string> folders_;
  std::function<bool()> memoryKillProbe_;
};

}  // namespace QZ::Platform
