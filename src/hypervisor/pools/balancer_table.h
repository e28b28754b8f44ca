#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace QZ {

class GraphNode;

/// Which nodes want to be introduced to every node of which pools.
class BalancerTable {
 public:
  /// False when `balancer` had the pool already.
  bool Add(GraphNode& balancer, std::string_view pool);
  void Remove(const GraphNode& balancer);

  bool HasPool(const GraphNode& balancer, std::string_view pool) const;
  /// In graph order.
  std::vector<GraphNode*> OfPool(std::string_view pool) const;

 private:
  // Nodes are keyed by their numbers in the graph.
  std::map<std::string, std::map<uint64_t, GraphNode*>, std::less<>> byPool_;
  std::map<uint64_t, std::vector<std::string>> poolsOf_;
};

}  // namespace QZ
