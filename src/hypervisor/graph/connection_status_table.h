#pragma once

#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "hypervisor/graph/node_listeners.h"

namespace QZ {

class ConnectionInfos;
class GraphNode;

/// One end of a direct connection, from the moment it is arranged until the link is removed.
struct PendingConnection {
  GraphNode* peer = nullptr;
  /// The identity that the orders of this connection carry; may be null.
  std::shared_ptr<const ConnectionInfos> credentials;
  /// When the session began that usage statistics count for the peer's pool; 0 when none is counted.
  double requestTime = 0;
  ConnectionKind kind = ConnectionKind::kSharedBuffer;
  /// The peer is still owed its order to connect, because the owner has not declared its listener yet.
  bool waiting = false;
  std::string uniqueName;
};

/// The direct connections of one node, at most one for each peer, in the order they were arranged.
/// `ConnectionBroker` keeps the tables of both ends in step, so no entry outlives its peer.
class ConnectionStatusTable {
 public:
  void Add(PendingConnection connection);
  std::optional<PendingConnection> Remove(const GraphNode& peer);
  const PendingConnection* Find(const GraphNode& peer) const;
  bool Empty() const { return entries_.empty(); }

  auto begin() { return entries_.begin(); }
  auto end() { return entries_.end(); }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  std::list<PendingConnection> entries_;
  std::unordered_map<const GraphNode*, std::list<PendingConnection>::iterator> byPeer_;
};

}  // namespace QZ
