#include "system/boxing.h"

#include <algorithm>

#include "system/system_information.h"

namespace QZ {
namespace {

constexpr int kMebibyteShift = 20;

uint64_t memoryLimit(uint64_t megabytes) {
  constexpr uint64_t kSmallest = 10;
  constexpr uint64_t kLargest =
      INT64_MAX >> kMebibyteShift;  // Beyond it, all ones among others, is no limit.
  return megabytes == 0 || megabytes > kLargest ? 0 : std::max(megabytes, kSmallest);
}

uint64_t cpuLimit(uint64_t percent) { return std::clamp<uint64_t>(percent, 5, 95); }

ResultCode report(std::error_code failure, const char* prefix, const char* operation, std::string& error) {
  if (!failure) return kOk;
  error += prefix + formatSystemError(operation, failure.value());
  return kFail;
}

ResultCode limitMemory(ProcessGroup& job, uint64_t togetherInMB, uint64_t eachInMB, std::string& error) {
  return report(job.LimitMemory(togetherInMB << kMebibyteShift, eachInMB << kMebibyteShift),
                " Process boxing error Notification: ", "Starting the memory watcher", error);
}

}  // namespace

Boxing::Boxing(std::string name, std::shared_ptr<Boxing> parent, uint64_t jobMemoryLimitInMB,
               uint64_t processMemoryLimitInMB, uint32_t flags)
    : name_(std::move(name)),
      parent_(std::move(parent)),
      limits_{.jobMemory = memoryLimit(jobMemoryLimitInMB),
              .processMemory = memoryLimit(processMemoryLimitInMB)},
      flags_(flags) {}

Boxing::~Boxing() = default;

void Boxing::SetInternalLimits(uint64_t memoryLimitInMB, uint64_t cpuRate, uint64_t secondCpuRate) {
  if (name_ != kInternals) return;
  limits_.internalMemory = memoryLimit(memoryLimitInMB);
  if (cpuRate == 0) return;
  limits_.cpuRate = cpuLimit(cpuRate);
  limits_.secondCpuRate = cpuLimit(secondCpuRate);
}

ResultCode Boxing::ApplyController(const std::string& controller, std::string& error) {
  if (flags_ == 0) return kOk;
  ProcessGroup& job = CreateJob();
  if (controller == kCpuController && (flags_ & kCpuFlag) && limits_.cpuRate != 0) {
    return report(job.LimitCpu(limits_.cpuRate), " Process cpu boxing error: ", "Capping the control group",
                  error);
  }
  if (controller == kMemoryController && (flags_ & kMemoryFlag)) {
    return limitMemory(job, limits_.internalMemory, 0, error);
  }
  return kOk;
}

void Boxing::CreateUserMemoryJob(std::string& error) {
  error.clear();
  if (name_ == kInternals || name_ == kUsers || !(flags_ & kMemoryFlag)) return;
  limitMemory(CreateJob(), limits_.jobMemory, limits_.processMemory, error);
}

std::vector<std::string> Boxing::GetEntrances() const {
  const ProcessGroup* job = FindJob();
  return job ? job->GetEntrances() : std::vector<std::string>();
}

ProcessGroup::Entry Boxing::PrepareEntry() const {
  ProcessGroup* job = FindJob();
  return job ? job->PrepareEntry() : ProcessGroup::Entry();
}

ResultCode Boxing::AssignProcess(const std::shared_ptr<Platform::ChildProcess>& child,
                                 ProcessGroup::Entry entry, std::string& error) {
  ProcessGroup* job = FindJob();
  if (!job) return kOk;
  return report(job->Add(child, std::move(entry)), " Process boxing error: ",
                job_ ? "Joining the control group" : "Joining the parent control group", error);
}

ProcessGroup& Boxing::CreateJob() {
  if (!job_) job_ = std::make_unique<ProcessGroup>(name_, FindJob());
  return *job_;
}

ProcessGroup* Boxing::FindJob() const { return job_ || !parent_ ? job_.get() : parent_->FindJob(); }

}  // namespace QZ
