#pragma once

#include <cstdint>
#include <string_view>

#include "hypervisor/graph/memory_estimate.h"

namespace QZ {

class CriterionImpl;
class GraphNode;
class NodeGraph;
struct PoolSettings;

enum class IdentifierRule {
  kStrict,
  /// A request for an identifier also accepts an unused launched node that has none yet.
  kRelaxed,
};

/// Whether `candidate` satisfies `criterion`. Pool and compatibility with the requester are not looked at.
bool matchesCriterion(const CriterionImpl& criterion, const GraphNode& candidate,
                      IdentifierRule rule = IdentifierRule::kStrict);

/// The criterion's estimates, completed by the pool's. Either may be null.
MemoryEstimate makeResourceEstimate(const PoolSettings* pool, const CriterionImpl* criterion);

struct CandidateQuery {
  GraphNode& requester;
  std::string_view pool;
  const CriterionImpl& criterion;
  /// Nodes of this hypervisor come first whatever the policy: set for a pool that has a resource.
  bool preferLocal = false;
  /// Set while the hypervisor is frozen.
  bool distantOnly = false;
  IdentifierRule identifierRule = IdentifierRule::kStrict;
};

/// The best existing node for a request, or null. Local beats distant where that is asked for, bound beats
/// unbound, and equals take turns: `cursor`, which starts at 0 for each pool, holds the number after that of
/// the last node chosen. The cost does not depend on how many nodes are busy or in other pools.
GraphNode* selectMatchingNode(const NodeGraph& graph, const CandidateQuery& query, uint64_t& cursor);

}  // namespace QZ
