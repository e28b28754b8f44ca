/*
 * Picks one peer from the candidates by a rule that depends on the strategy's type. The candidates
 * must not be empty, since each rule returns a reference to one of them. The rules that look at
 * load limits may also write `ownLimit` when they come across this hypervisor; the other two leave
 * it as the caller set it.
 */
#include "hypervisor/grid/hypervisor_choice.h"

#include <algorithm>
#include <random>
#include <utility>
#include <vector>

#include <qz/core/random.h>

#include "hypervisor/grid/grid_peer.h"
#include "hypervisor/settings/load_levels.h"

namespace QZ {
namespace {

using Candidates = std::span<const GridPeer* const>;

const GridPeer& withFewestNodes(Candidates candidates) {
  // Among equals the first candidate wins.
  return **std::ranges::min_element(candidates, {}, &GridPeer::nodeCount);
}

const GridPeer& withMostFreeMemory(Candidates candidates, MemoryEstimate estimate) {
  return **std::ranges::min_element(candidates, {}, [&](const GridPeer* peer) {
    // The pair compares memory first, so the node count matters only between equal percentages.
    return std::pair(peer->load.RamPercent(estimate.memoryInMB), peer->nodeCount);
  });
}

/// Fills one machine up to `limit` before it starts on the next.
const GridPeer& fullestBelow(Candidates candidates, double limit, MemoryEstimate estimate,
                             PoolLoadLimit& ownLimit) {
  // Stays the answer if no candidate is below the limit, so the result may be a machine that is
  // already too full.
  const GridPeer* best = candidates.front();
  double ramToBeat = -1;
  for (const GridPeer* peer : candidates) {
    const double ram = peer->load.RamPercent(estimate.memoryInMB);
    if (ram >= limit) {
      if (peer->IsOwn()) ownLimit = {PoolLoadLimit::Kind::kRam, ram, limit};
    } else if (ram > ramToBeat) {
      // With a limit of 80, machines with nodes at 50, 70 and 85 yield the one at 70. An empty
      // machine at 30 seen first leaves `ramToBeat` at -1, so a later one with nodes at 10 still
      // replaces it.
      best = peer;
      // What an empty machine uses is not ours, so it keeps nobody out.
      if (peer->nodeCount != 0) ramToBeat = ram;
    }
  }
  return *best;
}

const GridPeer& inLowestCategory(Candidates candidates, const LoadLevels& levels, MemoryEstimate estimate,
                                 Random& random, PoolLoadLimit& ownLimit) {
  size_t lowest = levels.GetCategoryCount();
  std::vector<const GridPeer*> best;
  for (const GridPeer* peer : candidates) {
    const double cpu = peer->load.cpuLoad;
    const double ram = peer->load.RamPercent(estimate.memoryInMB);
    const double gpu = peer->GpuPercent(estimate.gpuMemoryInMB);
    const bool hasNodes = peer->nodeCount != 0;
    if (peer->IsOwn()) ownLimit = levels.Evaluate(cpu, ram, gpu, hasNodes);

    const size_t category = levels.CategoryOf(cpu, ram, gpu, hasNodes);
    // Categories 2, 1, 1 first collect one peer, then drop it and end with the last two.
    if (category < lowest) {
      lowest = category;
      best.clear();
    }
    if (category == lowest) best.push_back(peer);
  }
  // Only the front is tested, so this hypervisor is sure to win a tie only if it comes before the
  // other tied candidates.
  if (best.front()->IsOwn()) return *best.front();
  // Both bounds of the distribution are inclusive, hence the size less one.
  return *best[std::uniform_int_distribution<size_t>(0, best.size() - 1)(random)];
}

}  // namespace

const GridPeer& chooseAmong(Candidates candidates, const AutoScalingStrategy& strategy,
                            const LoadLevels& levels, MemoryEstimate estimate, Random& random,
                            PoolLoadLimit& ownLimit) {
  switch (strategy.GetType()) {
    case AutoScalingStrategy::Type::kLinearDistribution:
      return withFewestNodes(candidates);
    case AutoScalingStrategy::Type::kLinearDistributionByMemory:
      return withMostFreeMemory(candidates, estimate);
    case AutoScalingStrategy::Type::kMaximizeDistribution:
      return fullestBelow(candidates, strategy.GetMaxRAMPercent(), estimate, ownLimit);
    default:
      return inLowestCategory(candidates, levels, estimate, random, ownLimit);
  }
}

}  // namespace QZ
