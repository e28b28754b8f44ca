/*
 * Keeps the vertices in one owning map, sorted by a number that grows with each addition, and
 * finds them through indexes of plain pointers. `Add` enters a vertex in the indexes and `Take`
 * removes it from them before giving up ownership, so no index outlives what it points to. Keys
 * that can repeat, such as a uid or a holder, are paired with the vertex's number, which makes a
 * range scan follow graph order. Changes to the index by id are made under a lock, because the two
 * lookups at the end may run on other threads.
 */
#include "hypervisor/graph/node_graph.h"

#include <qz/engine/unique_name.h>

namespace QZ {

NodeGraph::~NodeGraph() { Clear(); }

void NodeGraph::NotifyReleased(GraphNode& node, bool reduced) {
  if (listener_) listener_->RecheckPendingForClient(node, reduced);
}

GraphNode* NodeGraph::Add(std::unique_ptr<GraphNode> node) {
  if (byId_.contains(node->GetId()) || byClient_.contains(node->GetClient())) return nullptr;
  GraphNode& added = *node;
  added.graph_ = this;
  // Numbers start at 1, so a search from {key, 0} lands before every entry of that key.
  added.number_ = ++lastNumber_;
  nodes_.emplace_hint(nodes_.end(), added.number_, std::move(node));

  IndexConnection(added);
  Refile(added);
  for (const auto& [holder, count] : added.GetConnections()) AddHolder(holder, added);
  // Comes last: once the id is listed, another thread can find the vertex.
  const std::lock_guard lock(clientsLock_);
  byId_[added.GetId()] = &added;
  return &added;
}

// `node` must be in this graph, as its pool and number are looked up unchecked. The id goes first,
// so other threads stop finding the vertex before it is dismantled.
std::unique_ptr<GraphNode> NodeGraph::Take(GraphNode& node) {
  {
    const std::lock_guard lock(clientsLock_);
    byId_.erase(node.GetId());
  }
  UnindexConnection(node);
  for (const auto& [holder, count] : node.GetConnections()) RemoveHolder(holder, node);
  const auto pool = pools_.find(node.GetPool());
  pool->second.Remove(node);
  // An empty index is dropped, so that `FindPool` gives null for a pool without vertices.
  if (pool->second.Empty()) pools_.erase(pool);

  std::unique_ptr<GraphNode> taken = std::move(nodes_.extract(node.GetNumber()).mapped());
  node.graph_ = nullptr;
  // The lock is free by now, so the listener may call `GetPoolOf`, and `taken` keeps the vertex
  // alive during the call.
  if (listener_) listener_->OnNodeLeaving(node);
  return taken;
}

// `lastNumber_` is kept, so numbers are not reused afterwards.
void NodeGraph::Clear() {
  {
    const std::lock_guard lock(clientsLock_);
    byId_.clear();
  }
  byClient_.clear();
  byUid_.clear();
  byHolder_.clear();
  pools_.clear();
  nodes_.clear();
}

void NodeGraph::IndexConnection(GraphNode& node) {
  byClient_[node.GetClient()] = &node;
  if (!node.GetUid().IsUndefined()) byUid_[{node.GetUid(), node.GetNumber()}] = &node;
}

// Builds the keys from the node's present client and uid, so it has to run before either changes.
void NodeGraph::UnindexConnection(const GraphNode& node) {
  byClient_.erase(node.GetClient());
  byUid_.erase({node.GetUid(), node.GetNumber()});
}

void NodeGraph::Refile(GraphNode& node) { pools_[node.GetPool()].Update(node); }

// One entry per holder and vertex, however many connections are counted; a single `RemoveHolder`
// deletes it.
void NodeGraph::AddHolder(ClientId holder, GraphNode& node) { byHolder_[{holder, node.GetNumber()}] = &node; }

void NodeGraph::RemoveHolder(ClientId holder, const GraphNode& node) {
  byHolder_.erase({holder, node.GetNumber()});
}

GraphNode* NodeGraph::FindNodeByClient(const Client& client) const {
  const auto found = byClient_.find(client);
  return found == byClient_.end() ? nullptr : found->second;
}

// Takes no lock itself: callers on other threads already hold `clientsLock_`, which cannot be
// locked twice.
GraphNode* NodeGraph::FindNodeById(ClientId id) const {
  const auto found = byId_.find(id);
  return found == byId_.end() ? nullptr : found->second;
}

// With vertices 3 and 8 for `uid`, the search from {uid, 0} finds 3. For an unknown uid it stops
// at a later one or the end, hence the comparison.
GraphNode* NodeGraph::FindNodeByUid(const NodeUid& uid) const {
  const auto first = byUid_.lower_bound({uid, 0});
  return first != byUid_.end() && first->first.first == uid ? first->second : nullptr;
}

GraphNode* NodeGraph::FindNodeByPoolAndIdentifier(std::string_view pool, std::string_view identifier) const {
  const PoolIndex* index = FindPool(pool);
  return index ? index->FindByIdentifier(identifier) : nullptr;
}

std::pair<GraphNode*, GraphNode*> NodeGraph::FindNodePair(const UniqueName& name) const {
  const NodeUid& initiator = name.GetChannelUid().GetInitiator();
  const std::optional<NodeUid> peer = name.GetPeerUid(initiator);
  GraphNode* const target = peer ? FindNodeByUid(*peer) : nullptr;

  // An initiator that has reconnected may have a vertex for each of its links: take the one that is meant.
  for (auto entry = byUid_.lower_bound({initiator, 0});
       target && entry != byUid_.end() && entry->first.first == initiator; ++entry) {
    if (target->GetConnections().contains(entry->second->GetId())) return {entry->second, target};
  }
  // No vertex of the initiator is held by the target, or there is no target: the first one stands
  // in, and either end may be null.
  return {FindNodeByUid(initiator), target};
}

std::vector<GraphNode*> NodeGraph::Nodes() const {
  std::vector<GraphNode*> nodes;
  nodes.reserve(nodes_.size());
  for (const auto& [number, node] : nodes_) nodes.push_back(node.get());
  return nodes;
}

std::vector<GraphNode*> NodeGraph::NodesOfPool(std::string_view pool) const {
  const PoolIndex* index = FindPool(pool);
  return index ? index->Nodes() : std::vector<GraphNode*>();
}

std::vector<GraphNode*> NodeGraph::NodesHeldBy(ClientId holder) const {
  std::vector<GraphNode*> nodes;
  for (auto held = byHolder_.lower_bound({holder, 0}); held != byHolder_.end() && held->first.first == holder;
       ++held) {
    nodes.push_back(held->second);
  }
  return nodes;
}

PoolCounts NodeGraph::CountPoolNodes(std::string_view pool) const {
  const PoolIndex* index = FindPool(pool);
  return index ? index->Counts() : PoolCounts();
}

// The pointer is good only until the pool's last vertex is taken out.
const PoolIndex* NodeGraph::FindPool(std::string_view pool) const {
  const auto found = pools_.find(pool);
  return found == pools_.end() ? nullptr : &found->second;
}

std::string NodeGraph::DescribeSender(const Client& client) const {
  const GraphNode* node = FindNodeByClient(client);
  return node ? " from a node '" + node->GetPool() + "'" : "";
}

// The pool is copied under the lock, since the vertex may be gone once it is released.
std::optional<std::string> NodeGraph::GetPoolOf(ClientId id) const {
  const std::lock_guard lock(clientsLock_);
  const GraphNode* node = FindNodeById(id);
  return node ? std::optional(node->GetPool()) : std::nullopt;
}

ClientRecord NodeGraph::GetConnectionRecord(ClientId node, ClientId web) const {
  const std::lock_guard lock(clientsLock_);
  const GraphNode* vertex = FindNodeById(node);
  const ClientRecord* record = vertex ? vertex->FindClientRecord(web) : nullptr;
  return record ? *record : ClientRecord();
}

}  // namespace QZ
