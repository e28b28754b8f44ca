/*
 * Picks an existing node of a pool for a request. selectMatchingNode has CandidateRanking take one
 * fitting node from each shelf that may hold a match, and rankCandidate decides among those few.
 * canServe is the filter on every path: it adds the distant-only rule and compatibility with the
 * requester to matchesCriterion. The cursor belongs to the caller and moves only when the ranking
 * has found a node.
 */
#include "hypervisor/graph/candidate_matching.h"

#include <tuple>

#include "hypervisor/graph/node_graph.h"
#include "hypervisor/settings/pool_settings.h"

namespace QZ {
namespace {

bool matchesIdentifier(const CriterionImpl& criterion, const GraphNode& candidate, IdentifierRule rule) {
  return candidate.GetIdentifier() == criterion.GetName() ||
         (rule == IdentifierRule::kRelaxed && candidate.IsUnusedLaunchedNode());
}

// An empty command line in the criterion accepts any node that has an identifier. A node without
// one, even if the relaxed rule lets it pass, must have the very command line asked for.
bool matchesCommandLine(const CriterionImpl& criterion, const GraphNode& candidate) {
  return candidate.GetCommandLine() == criterion.GetCmdLine() ||
         (criterion.GetCmdLine().empty() && !candidate.GetIdentifier().empty());
}

bool canServe(const CandidateQuery& query, const GraphNode& candidate) {
  return (!query.distantOnly || candidate.IsDistant()) &&
         matchesCriterion(query.criterion, candidate, query.identifierRule) &&
         candidate.IsCompatibleWith(query.requester);
}

/// The candidate with the lowest rank is chosen.
using Rank = std::tuple<bool, bool, bool, uint64_t>;

Rank rankCandidate(const CandidateQuery& query, const GraphNode& candidate, uint64_t cursor) {
  const SelectionPolicy policy = query.criterion.GetPolicy();
  const uint64_t number = candidate.GetNumber();
  if (policy == SelectionPolicy::kIdentifier) {
    // The exact identifier beats a node that the relaxed rule let in, then the lowest number wins;
    // no turns are taken.
    return {candidate.GetIdentifier() != query.criterion.GetName(), false, false, number};
  }
  const bool prefersLocal = query.preferLocal || policy == SelectionPolicy::kPreferMyHypervisor;
  // False sorts before true, and earlier members outweigh later ones. With cursor 5 and otherwise
  // equal nodes 3, 5 and 7, the order is 5, 7, 3; but a bound node 3 still beats an unbound 5.
  return {prefersLocal && candidate.IsDistant(), !candidate.IsBoundToUserOrTenant(), number < cursor, number};
}

/// Compares the nodes whose turn it is on each shelf that could hold a match.
class CandidateRanking {
 public:
  // Under kIdentifier the cursor is 0, so that earlier choices have no influence on where a shelf
  // is searched.
  CandidateRanking(const PoolIndex& pool, const CandidateQuery& query, uint64_t cursor)
      : pool_(pool),
        query_(query),
        cursor_(query.criterion.GetPolicy() == SelectionPolicy::kIdentifier ? 0 : cursor) {}

  void RankCandidates(std::string_view identifier) {
    const SelectionPolicy policy = query_.criterion.GetPolicy();
    for (const bool bound : {true, false}) {
      // Shelves that the policy or a frozen hypervisor rules out are not opened; canServe would
      // refuse their nodes anyway.
      if (!query_.distantOnly && policy != SelectionPolicy::kNotMyHypervisor)
        RankShelf({identifier, false, bound});
      if (policy != SelectionPolicy::kOnlyMyHypervisor) RankShelf({identifier, true, bound});
    }
  }

  GraphNode* Best() const { return best_; }

 private:
  void RankShelf(const PoolIndex::Shelf& shelf) {
    GraphNode* candidate =
        pool_.FindOnShelf(shelf, cursor_, [this](const GraphNode& node) { return canServe(query_, node); });
    if (!candidate) return;
    if (!best_ || rankCandidate(query_, *candidate, cursor_) < rankCandidate(query_, *best_, cursor_))
      best_ = candidate;
  }

  const PoolIndex& pool_;
  const CandidateQuery& query_;
  const uint64_t cursor_;
  GraphNode* best_ = nullptr;
};

}  // namespace

bool matchesCriterion(const CriterionImpl& criterion, const GraphNode& candidate, IdentifierRule rule) {
  if (!candidate.IsOffered()) return false;
  const SelectionPolicy policy = criterion.GetPolicy();
  // A node that asks for itself only has to be offered: availability, identifier and command line
  // are not looked at.
  if (policy == SelectionPolicy::kMyself) return true;
  if (!candidate.IsAvailable()) return false;

  // A request that states its needs gets a fresh node to itself.
  const bool statesNeeds = makeResourceEstimate(nullptr, &criterion).Any();
  if (statesNeeds && (candidate.HasMemoryEstimate() || candidate.IsUsed())) return false;

  if (!matchesIdentifier(criterion, candidate, rule) || !matchesCommandLine(criterion, candidate))
    return false;
  if (policy == SelectionPolicy::kOnlyMyHypervisor) return !candidate.IsDistant();
  if (policy == SelectionPolicy::kNotMyHypervisor) return candidate.IsDistant();
  return true;
}

MemoryEstimate makeResourceEstimate(const PoolSettings* pool, const CriterionImpl* criterion) {
  MemoryEstimate asked;
  if (criterion) asked = {criterion->GetEstimatedMemoryInMB(), criterion->GetEstimatedGPUMemoryInMB()};
  return pool ? asked.Or({pool->estimatedMemoryInMB, pool->estimatedGPUMemoryInMB}) : asked;
}

GraphNode* selectMatchingNode(const NodeGraph& graph, const CandidateQuery& query, uint64_t& cursor) {
  if (query.criterion.GetPolicy() == SelectionPolicy::kMyself) {
    // A node can choose itself only in its own pool, and the cursor stays where it is.
    return query.requester.GetPool() == query.pool && canServe(query, query.requester) ? &query.requester
                                                                                       : nullptr;
  }
  const PoolIndex* pool = graph.FindPool(query.pool);
  if (!pool) return nullptr;

  CandidateRanking ranking(*pool, query, cursor);
  const std::string& identifier = query.criterion.GetName();
  ranking.RankCandidates(identifier);
  // Nodes without an identifier are on the shelf of the empty one. A request for the empty
  // identifier has just looked there.
  if (query.identifierRule == IdentifierRule::kRelaxed && !identifier.empty()) ranking.RankCandidates("");

  if (ranking.Best()) cursor = ranking.Best()->GetNumber() + 1;
  return ranking.Best();
}

}  // namespace QZ
