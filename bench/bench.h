#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace QZ::Bench {

/// A bound on the ratio of our figure to the yardstick's: times have upper bounds, rates lower ones.
struct Target {
  enum class Kind { kNone, kAtMost, kAtLeast } kind = Kind::kNone;
  double ratio = 0;
};

constexpr Target atMost(double ratio) { return {Target::Kind::kAtMost, ratio}; }
constexpr Target atLeast(double ratio) { return {Target::Kind::kAtLeast, ratio}; }

/// One comparison. All figures come from the same run; a fixed budget may stand in for the yardstick.
struct Row {
  std::string work;
  std::string unit;
  double ours;
  std::string yardstick;
  double theirs;
  Target target;
  /// Printed after the row, for instance the 99th percentiles.
  std::string remark;
  /// The cheapest way the machine does the same work, if the row has one, and its bound on our figure.
  std::string limit;
  double limitFigure = 0;
  Target limitTarget;
};

/// Prints a row and remembers whether it missed its target.
void report(const Row& row);

/// How long `work` takes, in seconds.
template <class Work>
double secondsOf(Work&& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

/// The sample below which `fraction` of the samples lie.
double percentile(std::vector<double> samples, double fraction);
inline double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

/// Keeps the optimiser from dropping the computation of `value`.
template <class T>
void keep(const T& value) {
  asm volatile("" : : "g"(&value) : "memory");
}

/// Whether the row of `work` is to be measured; groups that can skip a row ask.
bool wanted(std::string_view work);

bool registerGroup(const char* name, void (*body)());

}  // namespace QZ::Bench

/// Defines a group. It takes under 45 seconds, and throws when the work it times goes wrong. A second
/// process is a role (support/child_process.h).
#define QZ_BENCH_GROUP(name)                                                             \
  static void runGroup_##name();                                                         \
  static const bool kGroup_##name = ::QZ::Bench::registerGroup(#name, &runGroup_##name); \
  static void runGroup_##name()
