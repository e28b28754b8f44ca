#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include <qz/node/auto_scaling.h>

namespace QZ {

/// The outcome of one load test: which resource was at which value against which limit.
struct PoolLoadLimit {
  enum class Kind { kNone = 0, kCpu = 1, kRam = 2, kGpu = 3, kNodes = 4 };

  Kind kind = Kind::kNone;
  double value = 0.0;
  double limit = 100.0;

  bool IsExceeded() const { return kind != Kind::kNone && value >= limit; }
  /// The reason that a refused requester is given, or "OK".
  std::string ToString() const;
};

/// Sorts the load of a hypervisor into categories, by thresholds on processor load and on the percentages of
/// memory and GPU memory in use. New work goes to the lowest category.
class LoadLevels {
 public:
  /// The default thresholds. In test mode the last ones are raised, so that a busy machine still takes work.
  LoadLevels(AutoScalingStrategy::Type strategy, bool testMode);

  /// Custom thresholds. `categoryOrder` is a permutation of 0..n, and each other list is empty or n long.
  void Set(std::vector<double> cpuLoads, std::vector<double> ramPercents, std::vector<double> gpuPercents,
           std::vector<int> categoryOrder, bool testMode);

  std::size_t GetCategoryCount() const { return categoryOrder_.size(); }

  /// The level of a load: 0 when idle and without nodes, else one more than the number of successive
  /// thresholds reached. At `GetCategoryCount()` the hypervisor is overloaded, and `record` says by what.
  std::size_t Classify(double cpu, double ram, double gpu, bool hasNodes, PoolLoadLimit& record) const;
  /// The category of that level; `GetCategoryCount()`, worse than all others, when overloaded.
  std::size_t CategoryOf(double cpu, double ram, double gpu, bool hasNodes) const;
  /// A record that is exceeded exactly when the hypervisor is overloaded.
  PoolLoadLimit Evaluate(double cpu, double ram, double gpu, bool hasNodes) const;

  /// How far the more loaded of processor and memory has come through its thresholds, from 0 to 1.
  double LoadFraction(double cpu, double ram) const;

 private:
  PoolLoadLimit FirstReached(std::size_t level, double cpu, double ram, double gpu) const;

  std::vector<double> cpuLoads_;
  std::vector<double> ramPercents_;
  std::vector<double> gpuPercents_;
  std::vector<int> categoryOrder_;
};

}  // namespace QZ
