/*
 * Compares two samplers by the medians and 99th percentiles of their times, and provides one such
 * measurement: the time from selecting a node of a pool to its first answer.
 */
#include "selection.h"

#include <fmt/format.h>

#include <stdexcept>

#include "support/named_node.h"

namespace QZ::Bench {
namespace {

constexpr int kTurns = 10;
constexpr int kSamplesPerTurn = 100;

}  // namespace

void compare(const std::string& work, const Sampler& ours, const std::string& yardstick,
             const Sampler& theirs, Target target) {
  std::vector<double> ourSamples;
  std::vector<double> theirSamples;
  for (int turn = 0; turn < kTurns; ++turn) {
    // Samplers return seconds, and the report is in microseconds: 0.00025 becomes 250. Ten turns
    // of 100 give each side 1,000 samples.
    for (int i = 0; i < kSamplesPerTurn; ++i) ourSamples.push_back(ours() * 1e6);
    for (int i = 0; i < kSamplesPerTurn; ++i) theirSamples.push_back(theirs() * 1e6);
  }
  report({work, "us", median(ourSamples), yardstick, median(theirSamples), target,
          fmt::format("p99 {:.0f} against {:.0f}", percentile(ourSamples, 0.99),
                      percentile(theirSamples, 0.99))});
}

double secondsToFirstAnswer(Testing::NamedNode& client, const std::string& pool) {
  NodeId id;
  const double seconds = secondsOf([&] {
    id = client.Select(pool);
    if (client.AskName(id).empty()) throw std::runtime_error("the worker has not answered");
  });
  // Outside the timed part, so that giving the node back does not count.
  id.Close();
  // By this answer the hypervisor has undone the link.
  client.GetNbHypervisors();
  return seconds;
}

}  // namespace QZ::Bench
