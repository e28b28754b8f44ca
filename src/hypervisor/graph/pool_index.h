#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace QZ {

class GraphNode;

struct PoolCounts {
  /// The pool's nodes on this hypervisor, launching and stopping ones included.
  int32_t nodes = 0;
  /// Those of them that are free.
  int32_t free = 0;
};

/// The vertices of one pool, sorted so that a selection looks only at those that can serve it.
class PoolIndex {
 public:
  /// Available nodes that selection ranks alike.
  struct Shelf {
    std::string_view identifier;
    bool distant = false;
    bool bound = false;
  };

  /// Files `node` as it is now, whether it is new or has changed.
  void Update(GraphNode& node);
  void Remove(const GraphNode& node);

  bool Empty() const { return members_.empty(); }
  PoolCounts Counts() const { return counts_; }
  /// In graph order.
  std::vector<GraphNode*> Nodes() const;
  /// The first in graph order.
  GraphNode* FindByIdentifier(std::string_view identifier) const;
  GraphNode* FindLocalByIdentifier(std::string_view identifier) const;
  /// The first node of `shelf` that `accept` takes, starting at the vertex numbered `from` and wrapping
  /// round.
  GraphNode* FindOnShelf(const Shelf& shelf, uint64_t from,
                         const std::function<bool(const GraphNode&)>& accept) const;

 private:
  /// How a node was filed, which is all it takes to find its entries again.
  struct Member {
    GraphNode* node = nullptr;
    std::string identifier;
    bool distant = false;
    bool bound = false;
    bool available = false;
    bool free = false;

    bool operator==(const Member&) const = default;
  };

  void File(uint64_t number, const Member& member);
  void Unfile(uint64_t number, const Member& member);

  std::map<uint64_t, Member> members_;
  std::map<std::pair<std::string, uint64_t>, GraphNode*> named_;
  /// Keyed by identifier, distant, bound and number.
  std::map<std::tuple<std::string, bool, bool, uint64_t>, GraphNode*> shelves_;
  PoolCounts counts_;
};

}  // namespace QZ
