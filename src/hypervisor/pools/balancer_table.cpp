/*
 * Keeps the balancer registrations in two maps, pool to nodes and node to pools, which Add and
 * Remove must change together.
 */
#include "hypervisor/pools/balancer_table.h"

#include "hypervisor/graph/graph_node.h"

namespace QZ {

bool BalancerTable::Add(GraphNode& balancer, std::string_view pool) {
  if (!byPool_[std::string(pool)].emplace(balancer.GetNumber(), &balancer).second) return false;
  poolsOf_[balancer.GetNumber()].emplace_back(pool);
  return true;
}

void BalancerTable::Remove(const GraphNode& balancer) {
  // Taking the node's list out gives the pools to visit without a search through all of them. A
  // node that never registered has no list.
  const auto pools = poolsOf_.extract(balancer.GetNumber());
  if (!pools) return;
  for (const std::string& name : pools.mapped()) {
    const auto pool = byPool_.find(name);
    pool->second.erase(balancer.GetNumber());
    if (pool->second.empty()) byPool_.erase(pool);
  }
}

bool BalancerTable::HasPool(const GraphNode& balancer, std::string_view pool) const {
  const auto found = byPool_.find(pool);
  return found != byPool_.end() && found->second.contains(balancer.GetNumber());
}

std::vector<GraphNode*> BalancerTable::OfPool(std::string_view pool) const {
  std::vector<GraphNode*> balancers;
  if (const auto found = byPool_.find(pool); found != byPool_.end()) {
    // The inner map is ordered by node number, which gives the result its order.
    for (const auto& [number, balancer] : found->second) balancers.push_back(balancer);
  }
  return balancers;
}

}  // namespace QZ
