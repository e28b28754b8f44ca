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
  StopSampling();
  const bool keptByKernel = !controlGroup_.LimitMemory(together);
  if (keptByKernel) eachByKernel_ = each;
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
  return controlGroup_.LimitCpu(percent * Cpu::GetNbCores());
}

ProcessGroup::Entry ProcessGroup::PrepareEntry() {
  std::shared_ptr<Platform::ControlGroup> own;
  if (eachByKernel_ != 0) own = controlGroup_.MakeMemoryLimitedChild("process", eachByKernel_);
  return {own ? own->GetEntrances() : GetEntrances(), std::move(own)};
}

std::error_code ProcessGroup::Add(const std::shared_ptr<ChildProcess>& child, Entry entry) {
  const Platform::ControlGroup& group = entry.own ? *entry.own : controlGroup_;
  std::function<bool()> probe = group.GetMemoryKillProbe();
  // The child keeps its own group through the probe, which it asks only after its end: the group goes with
  // the child's record.
  if (entry.own) probe = [probe = std::move(probe), own = entry.own] { return probe(); };
  child->SetMemoryKillProbe(std::move(probe));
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
    populated_ = false;
    lock.unlock();
    const std::vector<int> members = GetMembers();
    Platform::killAndWait(FindOffenders(members, limits));
    lock.lock();
    if (!members.empty()) populated_ = true;
  }
}

std::vector<int> ProcessGroup::FindOffenders(const std::vector<int>& members, SampledLimits limits) {
  std::vector<std::pair<uint64_t, int>> usage;
  uint64_t total = 0;
  for (const int pid : members) {
    if (Platform::isUnstartedChild(pid)) continue;
    usage.emplace_back(Platform::residentBytesOf(pid).value_or(0), pid);
    total += usage.back().first;
  }
  std::sort(usage.rbegin(), usage.rend());

  const auto exceeds = [](uint64_t bytes, uint64_t limit) { return limit != 0 && bytes > limit; };
  std::vector<int> offenders;
  for (const auto& [bytes, pid] : usage) {
    if (!exceeds(bytes, limits.each) && !exceeds(total, limits.together)) break;
    offenders.push_back(pid);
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
  stopping_ = false;
}

}  // namespace QZ
