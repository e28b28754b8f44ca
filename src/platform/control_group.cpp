/*
 * Limits the memory and CPU of processes by making folders in the kernel's control group file
 * system, in either its unified form or the one with a hierarchy per controller. The process's own
 * group is located once, and new groups are made beneath it, a parent's before its child's. A
 * group has no folder until a limit asks for one; `folders_` then maps each hierarchy in use to
 * it. Processes join through the files that GetEntrances names, and the destructor removes the
 * folders.
 */
#include "platform/control_group.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <thread>

#include "platform/file_system.h"
#include "platform/kernel_text.h"
#include "platform/process.h"

namespace QZ::Platform {
namespace {

constexpr std::string_view kPrefix = "qz.";
constexpr char kProcesses[] = "/cgroup.procs";
/// The unified hierarchy allows processes only in groups that have no limited groups beneath them.
constexpr char kMembersLeaf[] = "/members";
constexpr char kLauncherLeaf[] = "/launcher";

// Compares whole names: "cpu" is not found in "cpuacct,cpuset".
bool lists(std::string_view list, std::string_view name) {
  const auto names = splitFields(list, ",");
  return std::find(names.begin(), names.end(), name) != names.end();
}

/// Our group's path among the lines "id:controllers:path"; the unified hierarchy has no controllers there.
std::optional<std::string_view> findGroupPath(std::string_view groups, std::string_view controller) {
  for (std::string_view line : splitFields(groups, "\n")) {
    // From "4:cpu,cpuacct:/a" this leaves "cpu,cpuacct:/a", which gives the controllers and then
    // the path "/a". From "0::/a" it leaves ":/a", whose list of controllers is empty.
    line.remove_prefix(line.find(':') + 1);
    const std::string_view controllers = line.substr(0, line.find(':'));
    if (controller.empty() ? controllers.empty() : lists(controllers, controller)) {
      return line.substr(line.find(':') + 1);
    }
  }
  return std::nullopt;
}

struct Hierarchies {
  const Hierarchy* memory = nullptr;
  const Hierarchy* cpu = nullptr;
};

/// The same object for both controllers when they share a hierarchy.
const Hierarchies& ownHierarchies() {
  // Read once, before `delegate` may move this process into the launcher leaf; read later, the
  // path would name that leaf. The objects are never freed, since groups use their addresses as
  // keys.
  static const Hierarchies hierarchies = [] {
    const std::string groups = readWholeFile("/proc/self/cgroup").value_or("");
    const std::string mounts = readWholeFile("/proc/self/mountinfo").value_or("");
    const std::optional<Hierarchy> memory = locateHierarchy("memory", groups, mounts);
    const std::optional<Hierarchy> cpu = locateHierarchy("cpu", groups, mounts);
    Hierarchies found;
    if (memory) found.memory = new Hierarchy(*memory);
    // Sharing the object makes both limits of a group find the same entry in `folders_`, and so
    // the same folder.
    if (cpu) found.cpu = cpu == memory ? found.memory : new Hierarchy(*cpu);
    return found;
  }();
  return hierarchies;
}

/// The pid tells a sweep whose group it is; the serial number keeps equal names apart.
std::string folderNameFor(std::string_view name) {
  // Process 42 may turn "a/b" into "qz.42.3.a_b". Replacing the slash keeps the name a single
  // folder.
  constexpr size_t kMaxNameLength = 64;
  static std::atomic<unsigned> serial{0};
  std::string folder = std::string(kPrefix) + std::to_string(ownPid()) + "." + std::to_string(++serial) + ".";
  for (const char c : name.substr(0, kMaxNameLength))
    folder += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return folder;
}

std::error_code makeFolder(const std::string& path) {
  // A folder that exists is fine: a second limit in the same hierarchy makes its folder again.
  return ::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST ? std::error_code() : lastError();
}

/// Lets the groups beneath `folder` use a controller of the unified hierarchy.
std::error_code delegate(const std::string& folder, std::string_view controller) {
  const auto enable = [&] {
    return writeControlFile(folder + "/cgroup.subtree_control", std::string("+").append(controller));
  };
  const std::error_code error = enable();
  // Our own presence is in the way. A group that is ours alone, as a service's is, we may step out of.
  if (error == std::errc::device_or_resource_busy && readPids(folder + kProcesses) == std::vector{ownPid()} &&
      !makeFolder(folder + kLauncherLeaf) && !writeControlFile(folder + kLauncherLeaf + kProcesses, "0")) {
    // Writing "0" has moved the writer itself into the leaf, so the group is now free of processes
    // and the kernel can accept the controller.
    return enable();
  }
  return error;
}

/// The group at `folder` and all beneath it, the innermost first.
std::vector<std::string> subtreeOf(const std::string& folder) {
  std::vector<std::string> groups{folder};
  // By index, as the vector grows while it is walked. Parents come before their children, so the
  // reversal puts the children first, as rmdir needs.
  for (size_t i = 0; i < groups.size(); ++i) {
    for (const std::string& entry : listFolder(groups[i])) {
      std::string path = groups[i] + "/" + entry;
      if (isFolder(path.c_str())) groups.push_back(std::move(path));
    }
  }
  std::reverse(groups.begin(), groups.end());
  return groups;
}

std::vector<int> membersBeneath(const std::string& folder) {
  std::vector<int> members;
  for (const std::string& group : subtreeOf(folder)) {
    const std::vector<int> pids = readPids(group + kProcesses);
    members.insert(members.end(), pids.begin(), pids.end());
  }
  return members;
}

/// False while a process is still in there.
bool removeSubtree(const std::string& folder) {
  bool busy = false;
  // The last result counts, that of `folder` itself, which the kernel keeps busy while a group
  // beneath it remains.
  for (const std::string& group : subtreeOf(folder)) busy = ::rmdir(group.c_str()) != 0 && errno == EBUSY;
  return !busy;
}

// The counter covers the whole group, so each true answer claims one kill from it. With two kills
// counted, two askers get true and a third gets false. Copies of the probe share the claims, and a
// file that cannot be read counts as no kills.
std::function<bool()> makeMemoryKillProbe(std::string counterFile) {
  return [file = std::move(counterFile), claimed = std::make_shared<std::atomic<uint64_t>>(0)] {
    const uint64_t kills = numberAfter(readWholeFile(file).value_or(""), "oom_kill").value_or(0);
    uint64_t seen = claimed->load();
    // A failed exchange reloads `seen`, so the loop ends with a claim or with none left to take.
    while (seen < kills && !claimed->compare_exchange_weak(seen, seen + 1)) {
    }
    return seen < kills;
  };
}

}  // namespace

// Finds the folder where the mounts show our own group; nothing when no mount shows it.
std::optional<Hierarchy> locateHierarchy(std::string_view controller, std::string_view groups,
                                         std::string_view mounts) {
  constexpr size_t kRootField = 3;
  constexpr size_t kMountPointField = 4;
  constexpr size_t kMinFields = 10;

  // A controller that a hierarchy of its own has is not available in the unified one.
  const std::optional<std::string_view> separate = findGroupPath(groups, controller);
  const std::optional<std::string_view> path = separate ? separate : findGroupPath(groups, "");
  if (!path) return std::nullopt;

  for (const std::string_view line : splitFields(mounts, "\n")) {
    const auto fields = splitFields(line);
    if (fields.size() < kMinFields) continue;
    // Counted from the end, because a variable number of optional fields stands before the type.
    // The last field holds the mount's options, which name the controllers of a separate
    // hierarchy.
    const std::string_view type = fields[fields.size() - 3];
    if (separate ? type != "cgroup" || !lists(fields.back(), controller) : type != "cgroup2") continue;

    // A container sees only its own part of the hierarchy mounted.
    const std::string_view root = fields[kRootField] == "/" ? "" : fields[kRootField];
    if (!path->starts_with(root)) continue;
    // With the root "/box/a" mounted at "/cg", our path "/box/a/x" leaves "/x" and gives "/cg/x".
    // The path "/box/ab" leaves "b", which has no slash in front: it is a sibling, not a group
    // beneath the root.
    const std::string_view below = path->substr(root.size());
    if (!below.empty() && below.front() != '/') continue;
    return Hierarchy{std::string(fields[kMountPointField]).append(below == "/" ? "" : below), !separate};
  }
  return std::nullopt;
}

// Makes no folder yet. The parent is held by a plain pointer and must outlive this group.
ControlGroup::ControlGroup(std::string_view name, ControlGroup* parent)
    : name_(folderNameFor(name)), parent_(parent) {}

ControlGroup::~ControlGroup() {
  for (const auto& [hierarchy, folder] : folders_) {
    // A group stays busy until its last process is gone, so removal is tried again after short
    // pauses. What is left then waits for SweepAbandoned in a later process.
    for (int attempt = 1; !removeSubtree(folder) && attempt < removalAttempts_; ++attempt) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
}

std::error_code ControlGroup::Use(const Hierarchy* hierarchy, std::string_view controller) {
  if (!hierarchy) return std::make_error_code(std::errc::not_supported);
  if (parent_) {
    // The parent goes first, at every level, so that its folder exists and the lookup below cannot
    // throw.
    if (const std::error_code error = parent_->Use(hierarchy, controller)) return error;
  }
  return Make(*hierarchy, parent_ ? parent_->folders_.at(hierarchy) : hierarchy->folder, controller);
}

std::error_code ControlGroup::Make(const Hierarchy& hierarchy, const std::string& above,
                                   std::string_view controller) {
  if (hierarchy.unified) {
    // In the unified hierarchy a group offers only the limits of controllers that the group above
    // it has enabled.
    if (const std::error_code error = delegate(above, controller)) return error;
  }
  const std::string folder = above + "/" + name_;
  if (const std::error_code error = makeFolder(folder)) return error;
  if (const std::error_code error =
          hierarchy.unified ? makeFolder(folder + kMembersLeaf) : std::error_code()) {
    removeSubtree(folder);
    return error;
  }
  // Does nothing when another controller has already entered this hierarchy.
  folders_.emplace(&hierarchy, folder);
  return {};
}

std::error_code ControlGroup::LimitMemory(uint64_t bytes) {
  const Hierarchy* hierarchy = ownHierarchies().memory;
  if (const std::error_code error = Use(hierarchy, "memory")) return error;
  return SetMemoryLimit(*hierarchy, bytes);
}

std::unique_ptr<ControlGroup> ControlGroup::MakeMemoryLimitedChild(std::string_view name, uint64_t bytes) {
  const Hierarchy* hierarchy = ownHierarchies().memory;
  // Read only: our folders were all made during the set-up.
  const auto above = hierarchy ? folders_.find(hierarchy) : folders_.end();
  // Without a memory folder of its own this group has nowhere to put the child.
  if (above == folders_.end()) return nullptr;
  auto child = std::make_unique<ControlGroup>(name, this);
  // A single attempt, so that destroying such a child never sleeps.
  child->removalAttempts_ = 1;
  // Make is called directly because Use would enter folders in the parent too. On failure the
  // child's destructor removes what was made.
  if (child->Make(*hierarchy, above->second, "memory") || child->SetMemoryLimit(*hierarchy, bytes)) {
    return nullptr;
  }
  return child;
}

std::error_code ControlGroup::SetMemoryLimit(const Hierarchy& hierarchy, uint64_t bytes) {
  const std::string& folder = folders_.at(&hierarchy);
  const bool unified = hierarchy.unified;
  // Made once, since a new probe would start with no claims and count old kills again.
  if (!memoryKillProbe_) {
    memoryKillProbe_ = makeMemoryKillProbe(folder + (unified ? "/memory.events" : "/memory.oom_control"));
  }
  // Zero sets no limit, but the probe is in place by now.
  if (bytes == 0) return {};

  const std::string limit = std::to_string(bytes);
  // Must precede the limit on memory and swap together, which the kernel does not let fall below
  // this one.
  const std::error_code error =
      writeControlFile(folder + (unified ? "/memory.max" : "/memory.limit_in_bytes"), limit);
  // These files exist only where the kernel accounts for swap.
  writeControlFile(folder + (unified ? "/memory.swap.max" : "/memory.memsw.limit_in_bytes"),
                   unified ? "0" : limit);
  return error;
}

std::error_code ControlGroup::LimitCpu(uint64_t percent) {
  constexpr uint64_t kDefaultPeriodUs = 100'000;
  const Hierarchy* hierarchy = ownHierarchies().cpu;
  if (const std::error_code error = Use(hierarchy, "cpu")) return error;
  // The quota is CPU time per period: 50 percent gives 50'000 of 100'000 microseconds, and 250
  // percent gives 250'000, two and a half processors.
  return writeControlFile(folders_.at(hierarchy) + (hierarchy->unified ? "/cpu.max" : "/cpu.cfs_quota_us"),
                          std::to_string(kDefaultPeriodUs * percent / 100));
}

std::vector<std::string> ControlGroup::GetEntrances() const {
  std::map<const Hierarchy*, std::string> innermost;
  for (const ControlGroup* group = this; group; group = group->parent_) {
    // Insertion keeps an entry that exists, so the group nearest to this one wins. A child with
    // only a memory folder still gets its parent's entrance for a separate CPU hierarchy.
    innermost.insert(group->folders_.begin(), group->folders_.end());
  }
  std::vector<std::string> entrances;
  entrances.reserve(innermost.size());
  for (const auto& [hierarchy, folder] : innermost) {
    entrances.push_back(folder + (hierarchy->unified ? kMembersLeaf : "") + kProcesses);
  }
  return entrances;
}

std::error_code ControlGroup::Add(int pid) const {
  for (const std::string& entrance : GetEntrances()) {
    const std::error_code error = writeControlFile(entrance, std::to_string(pid));
    // A process that has ended needs no limits, so its absence is no failure.
    if (error && error != std::errc::no_such_process) return error;
  }
  return {};
}

std::vector<int> ControlGroup::GetMembers() const {
  std::vector<int> members;
  for (const auto& [hierarchy, folder] : folders_) {
    // Includes groups beneath. A pid can appear twice when memory and CPU have separate
    // hierarchies.
    const std::vector<int> pids = membersBeneath(folder);
    members.insert(members.end(), pids.begin(), pids.end());
  }
  return members;
}

std::function<bool()> ControlGroup::GetMemoryKillProbe() const {
  // Without a probe of its own, a group uses that of its nearest ancestor that has one.
  return memoryKillProbe_ || !parent_ ? memoryKillProbe_ : parent_->GetMemoryKillProbe();
}

void ControlGroup::SweepAbandoned() {
  for (const Hierarchy* hierarchy : {ownHierarchies().memory, ownHierarchies().cpu}) {
    if (!hierarchy) continue;
    for (const std::string& entry : listFolder(hierarchy->folder)) {
      if (!entry.starts_with(kPrefix)) continue;
      // The name begins with its maker's pid: "qz.42.3.a_b" belongs to process 42. Groups of
      // running processes, ours included, are kept.
      const int owner = static_cast<int>(toNumber(std::string_view(entry).substr(kPrefix.size())));
      if (owner > 0 && !isRunning(owner)) removeSubtree(hierarchy->folder + "/" + entry);
    }
  }
}

}  // namespace QZ::Platform
