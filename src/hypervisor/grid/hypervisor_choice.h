#pragma once

#include <span>

#include "hypervisor/graph/memory_estimate.h"

namespace QZ {

class AutoScalingStrategy;
class LoadLevels;
class Random;
struct GridPeer;
struct PoolLoadLimit;

/// The one of `candidates` that should launch a node of that size. There is at least one, and this
/// hypervisor, which wins ties, is the first if it is among them. `ownLimit` learns why it would not launch.
const GridPeer& chooseAmong(std::span<const GridPeer* const> candidates, const AutoScalingStrategy& strategy,
                            const LoadLevels& levels, MemoryEstimate estimate, Random& random,
                            PoolLoadLimit& ownLimit);

}  // namespace QZ
