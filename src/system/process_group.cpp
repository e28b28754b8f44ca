/*
 * Holds launched processes to memory and CPU limits and kills them together at the end.
 * LimitMemory offers the limits to the control group first; a thread running Sample then lists the
 * members again and again, picks offenders and kills them. PrepareEntry belongs before the start
 * of a child, Add after it. The mutex guards the child list and the flags that wake the thread,
 * but the kernel limits are written without it, so they must be set before children are added.
 */
#include "system/process_group.h"

#include <algorithm>

#include <qz/system/cpu.h>

#include "platform/child_process.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace QZ {
namespace {

using Platform::ChildProcess;

constexpr std::chrono::milliseconds kSamplingPeriod{100};

}  // namespace

ProcessGroup::ProcessGroup(const std::string& name, ProcessGroup* parent)
    : parent_(parent), controlGroup_(name, parent ? &parent->controlGroup_ : nullptr) {}

ProcessGroup::~ProcessGroup() {
  StopSampling();
  // Members may start others until the moment they die.
  while (Platform::killAndWait(GetMembers()) > 0) {
  }
  // Settle the exit codes while the control group can still tell who was killed for memory.
  for (const auto& child : GetChildren()) {
    if (!Platform::isRunning(child->GetPid())) child->Wait();
  }
}

std::error_code ProcessGroup::LimitMemory(uint64_t together, uint64_t each) {
  // Assigning to a std::thread that is still joinable would end the program, so a previous sampler
  // is joined first.
  StopSampling();
  const bool keptByKernel = !controlGroup_.LimitMemory(together);
  if (keptByKernel) {
    eachByKernel_ = each;
    togetherByKernel_ = together;
  }
  // Sampling each member stays, for one whose own group could not be made.
  const SampledLimits limits{keptByKernel ? 0 : together, each};
  if (limits.together == 0 && limits.each == 0) return {};
  try {
    sampler_ = std::thread(&ProcessGroup::Sample, this, limits);
  } catch (const std::system_error& failure) {
    return failure.code();
  }
  return {};
}

std::error_code ProcessGroup::LimitCpu(uint64_t percent) {
  // Converts a share of all cores into percent of a single one: 50 on 8 cores becomes 400.
  return controlGroup_.LimitCpu(percent * Cpu::GetNbCores());
}

ProcessGroup::Entry ProcessGroup::PrepareEntry() {
  std::shared_ptr<Platform::ControlGroup> own;
  if (eachByKernel_ != 0) own = controlGroup_.MakeMemoryLimitedChild("process", eachByKernel_);
  // Braced initialisers are evaluated left to right, so `own` is still set when its entrances are
  // read and is moved only afterwards.
  return {own ? own->GetEntrances() : GetEntrances(), std::move(own)};
}

std::error_code ProcessGroup::Add(const std::shared_ptr<ChildProcess>& child, Entry entry) {
  const Platform::ControlGroup& group = entry.own ? *entry.own : controlGroup_;
  std::function<bool()> probe = group.GetMemoryKillProbe();
  // The child keeps its own group through the probe, which it asks only after its end: the group goes with
  // the child's record.
  if (entry.own) probe = [probe = std::move(probe), own = entry.own] { return probe(); };
  child->SetMemoryKillProbe(std::move(probe), FindKernelLimit(entry.own ? eachByKernel_ : 0));
  // The ancestors remember the child too, so their sampling and destructors reach it even without
  // a control group. This comes before the child joins the group, so that a failure there still
  // leaves it known.
  for (ProcessGroup* member = this; member; member = member->parent_) member->Remember(child);
  return group.Add(child->GetPid());
}

void ProcessGroup::Remember(const std::shared_ptr<ChildProcess>& child) {
  const std::lock_guard lock(mutex_);
  std::erase_if(children_, [](const auto& known) { return known.expired(); });
  children_.push_back(child);
  populated_ = true;
  changed_.notify_one();
}

std::vector<std::shared_ptr<ChildProcess>> ProcessGroup::GetChildren() {
  const std::lock_guard lock(mutex_);
  std::vector<std::shared_ptr<ChildProcess>> unreaped;
  for (const auto& known : children_) {
    // Once a child has been reaped, its pid may already belong to another process, so only those
    // without an exit code are returned.
    if (auto child = known.lock(); child && !child->GetExitCode()) unreaped.push_back(std::move(child));
  }
  return unreaped;
}

std::vector<int> ProcessGroup::GetMembers() {
  std::vector<int> members;
  for (const auto& child : GetChildren()) members.push_back(child->GetPid());
  if (!controlGroup_.Exists()) return Platform::withDescendants(std::move(members));

  const std::vector<int> listed = controlGroup_.GetMembers();
  members.insert(members.end(), listed.begin(), listed.end());
  // A pid found in both lists would count twice in the total that FindOffenders adds up.
  std::sort(members.begin(), members.end());
  members.erase(std::unique(members.begin(), members.end()), members.end());
  return members;
}

void ProcessGroup::Sample(SampledLimits limits) {
  Platform::nameCurrentThread("QZ boxing");
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || populated_; });
    if (changed_.wait_for(lock, kSamplingPeriod, [this] { return stopping_; })) return;
    // Cleared before the lock is released, so that a child added during the scan sets it again and
    // is not missed. GetMembers takes the same mutex, which is why the lock cannot be held across
    // it.
    populated_ = false;
    lock.unlock();
    const std::vector<int> members = GetMembers();
    KillOffenders(FindOffenders(members, limits));
    lock.lock();
    if (!members.empty()) populated_ = true;
  }
}

uint64_t ProcessGroup::FindKernelLimit(uint64_t each) const {
  uint64_t smallest = each;
  for (const ProcessGroup* group = this; group; group = group->parent_) {
    const uint64_t together = group->togetherByKernel_;
    if (together != 0 && (smallest == 0 || together < smallest)) smallest = together;
  }
  return smallest;
}

void ProcessGroup::KillOffenders(const std::vector<Offender>& offenders) {
  std::vector<std::shared_ptr<ChildProcess>> children;
  std::vector<int> others;
  for (const auto& [pid, limit] : offenders) {
    if (auto child = ChildProcess::Find(pid); child && child->KillAtMemoryLimit(limit)) {
      children.push_back(std::move(child));
    } else if (!child) {
      others.push_back(pid);
    }
  }
  for (const auto& child : children) child->Wait();
  Platform::killAndWait(others);
}

std::vector<ProcessGroup::Offender> ProcessGroup::FindOffenders(const std::vector<int>& members,
                                                                SampledLimits limits) {
  std::vector<std::pair<uint64_t, int>> usage;
  uint64_t total = 0;
  for (const int pid : members) {
    if (Platform::isUnstartedChild(pid)) continue;
    usage.emplace_back(Platform::residentBytesOf(pid).value_or(0), pid);
    total += usage.back().first;
  }
  std::sort(usage.rbegin(), usage.rend());

  const auto exceeds = [](uint64_t bytes, uint64_t limit) { return limit != 0 && bytes > limit; };
  std::vector<Offender> offenders;
  // From the largest down, so the first member within both limits ends the search: the rest are no
  // bigger and the total no longer changes. With a limit of 100 together, none for each, and
  // members of 50, 40 and 30, the total is 120; the first is picked, 70 remain and the loop stops.
  for (const auto& [bytes, pid] : usage) {
    if (exceeds(bytes, limits.each)) {
      offenders.push_back({pid, limits.each});
    } else if (exceeds(total, limits.together)) {
      offenders.push_back({pid, limits.together});
    } else {
      break;
    }
    total -= bytes;
  }
  return offenders;
}

void ProcessGroup::StopSampling() {
  if (!sampler_.joinable()) return;
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_one();
  }
  sampler_.join();
  // Reset after the join, so that a later LimitMemory can start a new sampler.
  stopping_ = false;
}

}  // namespace QZ
