/*
 * Ranks the load of a hypervisor by walking rows of thresholds, a row being the same index in the
 * processor, memory and GPU lists. Classify does the walk; CategoryOf maps its level through the
 * category order, while Evaluate keeps its record of the limit reached. LoadFraction instead makes
 * a continuous figure of the processor and memory lists.
 */
#include "hypervisor/settings/load_levels.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>
#include <utility>

namespace QZ {
namespace {

constexpr double kTestCpuLimit = 9.0;
constexpr double kTestPercentLimit = 99.0;

// Interpolates between the thresholds around the value, which must ascend. With {0.5, 1.0, 1.5,
// 3.0}, a value of 0.75 has passed one threshold and half the way to the next, which gives (0.5 +
// 1) / 4 = 0.375.
double fractionOf(double value, const std::vector<double>& thresholds) {
  if (thresholds.empty()) return 0.0;
  const auto above = std::ranges::find_if(thresholds, [&](double threshold) { return threshold > value; });
  if (above == thresholds.end()) return 1.0;
  const auto passed = static_cast<double>(above - thresholds.begin());
  const double below = above == thresholds.begin() ? 0.0 : above[-1];
  return ((value - below) / (*above - below) + passed) / static_cast<double>(thresholds.size());
}

}  // namespace

std::string PoolLoadLimit::ToString() const {
  if (!IsExceeded()) return "OK";
  if (kind == Kind::kNodes) return fmt::format("Number of nodes exceeded limit ({} >= {})", value, limit);
  const char* resource = kind == Kind::kCpu ? "CPU" : kind == Kind::kRam ? "RAM" : "GPU";
  return fmt::format("{} load exceeded ({}% >= {}%)", resource, value, limit);
}

LoadLevels::LoadLevels(AutoScalingStrategy::Type strategy, bool testMode) {
  // In the cloud, machines that are already at work are filled first, so that idle ones can be given back.
  const bool fillFirst = strategy == AutoScalingStrategy::Type::kCloud;
  Set({0.5, 1.0, 1.5, 3.0}, {20, 50, 65, 80}, {20, 50, 65, 80},
      fillFirst ? std::vector{2, 1, 0, 3, 4} : std::vector{0, 1, 2, 3, 4}, testMode);
}

void LoadLevels::Set(std::vector<double> cpuLoads, std::vector<double> ramPercents,
                     std::vector<double> gpuPercents, std::vector<int> categoryOrder, bool testMode) {
  cpuLoads_ = std::move(cpuLoads);
  ramPercents_ = std::move(ramPercents);
  gpuPercents_ = std::move(gpuPercents);
  categoryOrder_ = std::move(categoryOrder);
  if (!testMode) return;
  // Only the last threshold moves, since reaching it means overload; an empty list has no last
  // element to touch.
  if (!cpuLoads_.empty()) cpuLoads_.back() = kTestCpuLimit;
  if (!ramPercents_.empty()) ramPercents_.back() = kTestPercentLimit;
  if (!gpuPercents_.empty()) gpuPercents_.back() = kTestPercentLimit;
}

// Tests processor, memory and GPU in that order, so the first at its limit is the one reported.
PoolLoadLimit LoadLevels::FirstReached(std::size_t level, double cpu, double ram, double gpu) const {
  using enum PoolLoadLimit::Kind;
  for (const auto& [kind, value, thresholds] :
       {std::tuple{kCpu, cpu, &cpuLoads_}, {kRam, ram, &ramPercents_}, {kGpu, gpu, &gpuPercents_}}) {
    if (level < thresholds->size() && value >= (*thresholds)[level])
      return {kind, value, (*thresholds)[level]};
  }
  return {};
}

std::size_t LoadLevels::Classify(double cpu, double ram, double gpu, bool hasNodes,
                                 PoolLoadLimit& record) const {
  record = {};
  if (!hasNodes && !FirstReached(0, cpu, ram, gpu).IsExceeded()) return 0;
  std::size_t level = 1;
  // Each turn overwrites the record, so a break leaves it empty and only a walk through the last
  // row leaves it filled. By default, a processor load of 0.6 with little memory in use reaches
  // 0.5 but not 1.0 and stops at level 2, which the cloud order maps to category 0.
  for (; level < GetCategoryCount(); ++level) {
    record = FirstReached(level - 1, cpu, ram, gpu);
    if (!record.IsExceeded()) break;
  }
  return level;
}

std::size_t LoadLevels::CategoryOf(double cpu, double ram, double gpu, bool hasNodes) const {
  PoolLoadLimit record;
  const std::size_t level = Classify(cpu, ram, gpu, hasNodes, record);
  // The overloaded level has no entry in the order and must not index it.
  return level < GetCategoryCount() ? static_cast<std::size_t>(categoryOrder_[level]) : level;
}

PoolLoadLimit LoadLevels::Evaluate(double cpu, double ram, double gpu, bool hasNodes) const {
  PoolLoadLimit record;
  Classify(cpu, ram, gpu, hasNodes, record);
  return record;
}

double LoadLevels::LoadFraction(double cpu, double ram) const {
  return std::max(fractionOf(cpu, cpuLoads_), fractionOf(ram, ramPercents_));
}

}  // namespace QZ
