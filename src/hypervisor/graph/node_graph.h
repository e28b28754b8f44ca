#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "hypervisor/graph/graph_node.h"
#include "hypervisor/graph/pool_index.h"

namespace QZ {

class UniqueName;

/// Learns of the changes that matter to waiting requests.
class GraphListener {
 public:
  /// A peer has let go of `node`, which may now be idle or able to serve somebody else. `reduced` asks for
  /// the pool's shorter idle time-out.
  virtual void RecheckPendingForClient(GraphNode& node, bool reduced) = 0;
  /// `node` has just left the graph and is about to be destroyed: drop its requests and every pointer to it.
  virtual void OnNodeLeaving(GraphNode& node) = 0;

 protected:
  ~GraphListener() = default;
};

/// Owns the vertices and finds them. Compute thread only, except where a member says otherwise.
///
/// Graph order is the order in which the vertices were added. The lists that it returns are copies, so
/// vertices may be added meanwhile; a caller that may remove one checks the rest with `FindNodeById`.
/// Vertices come and go only through `NodeLifecycle`, which keeps the counts and the grid informed.
class NodeGraph {
 public:
  ~NodeGraph();

  void SetListener(GraphListener& listener) { listener_ = &listener; }
  /// Tells the listener that a peer has let go of `node`.
  void NotifyReleased(GraphNode& node, bool reduced = false);

  /// Null, and `node` is dropped, when its id or its client already has a vertex.
  GraphNode* Add(std::unique_ptr<GraphNode> node);
  /// Takes `node` out of every index, then tells the listener.
  std::unique_ptr<GraphNode> Take(GraphNode& node);
  /// Destroys every vertex without telling anybody.
  void Clear();

  // Each gives null when there is none, and the first in graph order when there are several.
  GraphNode* FindNodeByClient(const Client& client) const;
  GraphNode* FindNodeById(ClientId id) const;
  GraphNode* FindNodeByUid(const NodeUid& uid) const;
  /// Distant nodes included; null for an empty identifier.
  GraphNode* FindNodeByPoolAndIdentifier(std::string_view pool, std::string_view identifier) const;
  /// The two ends that a connection's name gives.
  std::pair<GraphNode*, GraphNode*> FindNodePair(const UniqueName& name) const;

  // Each in graph order.
  std::vector<GraphNode*> Nodes() const;
  std::vector<GraphNode*> NodesOfPool(std::string_view pool) const;
  /// The vertices that count a connection of `holder`.
  std::vector<GraphNode*> NodesHeldBy(ClientId holder) const;

  /// The first vertex that `accept` takes. It visits them one by one, so it is not for the request path.
  template <typename Predicate>
  GraphNode* FindNode(Predicate accept) const {
    for (const auto& [number, node] : nodes_) {
      if (accept(*node)) return node.get();
    }
    return nullptr;
  }

  size_t Size() const { return nodes_.size(); }
  PoolCounts CountPoolNodes(std::string_view pool) const;
  /// Null when the pool has no vertex.
  const PoolIndex* FindPool(std::string_view pool) const;

  /// " from a node 'pool'" for a client that has a vertex, else nothing: the end of a connection error.
  std::string DescribeSender(const Client& client) const;

  /// The pool of the vertex `id`. Safe from any thread.
  std::optional<std::string> GetPoolOf(ClientId id) const;
  /// The record that vertex `node` keeps of the web client `web`, or an empty one. Safe from any thread.
  ClientRecord GetConnectionRecord(ClientId node, ClientId web) const;

 private:
  friend class GraphNode;

  void IndexConnection(GraphNode& node);
  void UnindexConnection(const GraphNode& node);
  void Refile(GraphNode& node);
  void AddHolder(ClientId holder, GraphNode& node);
  void RemoveHolder(ClientId holder, const GraphNode& node);

  GraphListener* listener_ = nullptr;
  uint64_t lastNumber_ = 0;
  std::map<uint64_t, std::unique_ptr<GraphNode>> nodes_;

  /// Held while `byId_` or a vertex's client records change, and while another thread reads them.
  mutable std::mutex clientsLock_;
  std::unordered_map<ClientId, GraphNode*> byId_;
  std::unordered_map<Client, GraphNode*> byClient_;
  /// A node that reconnects keeps its uid, so the vertex's number is part of the key.
  std::map<std::pair<NodeUid, uint64_t>, GraphNode*> byUid_;
  std::map<std::string, PoolIndex, std::less<>> pools_;
  std::map<std::pair<ClientId, uint64_t>, GraphNode*> byHolder_;
};

}  // namespace QZ
