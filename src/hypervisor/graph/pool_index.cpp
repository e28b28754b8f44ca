/*
 * Keeps one snapshot per vertex number of how the node was last filed, and derives the two sorted
 * maps and the counts from it. A change starts with taking out the entries of the old snapshot,
 * because the node itself no longer tells under which keys it stands. A node that changes
 * therefore keeps its old place until Update() is called for it again.
 */
#include "hypervisor/graph/pool_index.h"

#include <limits>

#include "hypervisor/graph/graph_node.h"

namespace QZ {

void PoolIndex::Update(GraphNode& node) {
  Member current{.node = &node,
                 .identifier = node.GetIdentifier(),
                 .distant = node.IsDistant(),
                 .bound = node.IsBoundToUserOrTenant(),
                 .available = node.IsAvailable(),
                 .free = node.IsFree()};
  const uint64_t number = node.GetNumber();
  // A new number gets an empty Member here. Its null `node` keeps Unfile() from running, which
  // would otherwise lower the counts for a node that was never counted.
  Member& filed = members_[number];
  if (filed == current) return;
  if (filed.node) Unfile(number, filed);
  filed = std::move(current);
  File(number, filed);
}

void PoolIndex::Remove(const GraphNode& node) {
  if (const auto member = members_.extract(node.GetNumber())) Unfile(member.key(), member.mapped());
}

void PoolIndex::File(uint64_t number, const Member& member) {
  if (!member.identifier.empty()) named_[{member.identifier, number}] = member.node;
  if (member.available) shelves_[{member.identifier, member.distant, member.bound, number}] = member.node;
  if (member.distant) return;
  ++counts_.nodes;
  if (member.free) ++counts_.free;
}

void PoolIndex::Unfile(uint64_t number, const Member& member) {
  // Erasing a key that was never filed does nothing, so the conditions of File() need no repeating
  // for the maps; the counts do need them.
  named_.erase({member.identifier, number});
  shelves_.erase({member.identifier, member.distant, member.bound, number});
  if (member.distant) return;
  --counts_.nodes;
  if (member.free) --counts_.free;
}

std::vector<GraphNode*> PoolIndex::Nodes() const {
  std::vector<GraphNode*> nodes;
  nodes.reserve(members_.size());
  for (const auto& [number, member] : members_) nodes.push_back(member.node);
  return nodes;
}

GraphNode* PoolIndex::FindByIdentifier(std::string_view identifier) const {
  // 0 is the smallest number, so this lands on the identifier's first entry, or past it if there
  // is none.
  const auto first = named_.lower_bound({std::string(identifier), 0});
  return first != named_.end() && first->first.first == identifier ? first->second : nullptr;
}

GraphNode* PoolIndex::FindLocalByIdentifier(std::string_view identifier) const {
  auto entry = named_.lower_bound({std::string(identifier), 0});
  for (; entry != named_.end() && entry->first.first == identifier; ++entry) {
    if (!entry->second->IsDistant()) return entry->second;
  }
  return nullptr;
}

GraphNode* PoolIndex::FindOnShelf(const Shelf& shelf, uint64_t from,
                                  const std::function<bool(const GraphNode&)>& accept) const {
  const auto at = [&](uint64_t number) {
    return shelves_.lower_bound({std::string(shelf.identifier), shelf.distant, shelf.bound, number});
  };
  const auto first = at(0);
  const auto last = at(std::numeric_limits<uint64_t>::max());
  if (first == last) return nullptr;

  // With nodes 3, 7 and 9 on the shelf and `from` at 7, the order is 7, 9, 3. A `from` beyond 9
  // makes the first range empty, and the second then covers the whole shelf.
  const auto start = at(from);
  for (auto [entry, end] : {std::pair(start, last), std::pair(first, start)}) {
    for (; entry != end; ++entry) {
      if (accept(*entry->second)) return entry->second;
    }
  }
  return nullptr;
}

}  // namespace QZ
