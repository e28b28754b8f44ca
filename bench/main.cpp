// qz_bench [--check] [--only TEXT] [GROUP...]: compares QZ with a yardstick, row by row. --check exits 1 on
// a missed target; --only measures only the rows whose work contains TEXT, where a group can tell.

#include <fmt/core.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <map>

#include "bench.h"
#include "support/child_process.h"
#include "support/environment.h"

namespace QZ::Bench {
namespace {

constexpr int kMissedTarget = 1;
// Differs from a missed target, so a script can tell a slow result from a wrong group name or an
// exception.
constexpr int kCouldNotRun = 2;

// Counts verdicts rather than rows: a row that misses both its target and its limit adds two.
int missedTargets = 0;
std::string onlyRows;

// Groups register from static initialisers in several source files, whose relative order is not
// fixed. A static inside the function exists from its first use on. The map also sorts the groups,
// which sets the order of a full run.
std::map<std::string, void (*)()>& groups() {
  static std::map<std::string, void (*)()> all;
  return all;
}

// Counts a miss as a side effect, so it must be called just once per target. With `atMost(3)`, a
// ratio of 2.5 is ok and 3.2 is missed.
std::string verdict(const Target& target, double ratio) {
  if (target.kind == Target::Kind::kNone) return {};
  const bool upperBound = target.kind == Target::Kind::kAtMost;
  const bool met = upperBound ? ratio <= target.ratio : ratio >= target.ratio;
  if (!met) ++missedTargets;
  return fmt::format("{} {:<5} {}", upperBound ? "<=" : ">=", target.ratio, met ? "ok" : "MISSED");
}

int runGroups(std::vector<std::string> names) {
  const bool check = std::erase(names, "--check") > 0;
  // A trailing "--only" without a text stays in the list and is then refused as an unknown group.
  if (const auto only = std::ranges::find(names, "--only"); only != names.end() && only + 1 != names.end()) {
    onlyRows = *(only + 1);
    names.erase(only, only + 2);
  }
  if (names.empty()) {
    for (const auto& [name, body] : groups()) names.push_back(name);
  }
  // Checks all names before any group runs, so a typing error does not surface after minutes of
  // measuring.
  for (const auto& name : names) {
    if (groups().contains(name)) continue;
    fmt::print(stderr, "Usage: qz_bench [--check] [--only TEXT] [GROUP...]\nGroups:");
    for (const auto& [known, body] : groups()) fmt::print(stderr, " {}", known);
    fmt::print(stderr, "\n");
    return kCouldNotRun;
  }
  for (const auto& name : names) {
    fmt::print("\n{:<52} {:>10} {:>10} {:<7} {:<22} {:>6}  {:<15} {:>10} {:<14} {:>6}  target\n", name, "QZ",
               "yardstick", "", "", "ratio", "target", "limit", "", "ratio");
    groups()[name]();
  }
  return check && missedTargets > 0 ? kMissedTarget : 0;
}

}  // namespace

void report(const Row& row) {
  const double ratio = row.ours / row.theirs;
  std::string limit;
  if (!row.limit.empty()) {
    const double toLimit = row.ours / row.limitFigure;
    limit = fmt::format("{:>10.2f} {:<14} {:>6.2f}  {:<15} ", row.limitFigure, row.limit, toLimit,
                        verdict(row.limitTarget, toLimit));
  }
  fmt::print("  {:<50} {:>10.2f} {:>10.2f} {:<7} {:<22} {:>6.2f}  {:<15} {}{}\n", row.work, row.ours,
             row.theirs, row.unit, row.yardstick, ratio, verdict(row.target, ratio), limit, row.remark);
  // Shows each row at once, even when the output goes to a pipe or file.
  std::fflush(stdout);
}

double percentile(std::vector<double> samples, double fraction) {
  std::sort(samples.begin(), samples.end());
  // Rounds the index down: of 10 samples, 0.99 takes index 8, the second largest.
  return samples.at(static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1)));
}

// Without --only the text is empty, and an empty text is found in every row.
bool wanted(std::string_view work) { return work.find(onlyRows) != std::string_view::npos; }

bool registerGroup(const char* name, void (*body)()) { return groups().emplace(name, body).second; }

}  // namespace QZ::Bench

int main(int argc, char** argv) try {
  // Children are this same program with a role, so this comes before the arguments are read as
  // group names.
  if (auto exitCode = QZ::Testing::runRoleIfAsked(argc, argv)) return *exitCode;

  QZ::Testing::isolateEnvironment();
  return QZ::Bench::runGroups({argv + 1, argv + argc});
} catch (const std::exception& error) {
  fmt::print(stderr, "qz_bench: {}\n", error.what());
  return QZ::Bench::kCouldNotRun;
}
