/*
 * Stores the links in a list that keeps their order and finds them through a map of list
 * iterators, which stay valid while other entries come and go.
 */
#include "hypervisor/graph/connection_status_table.h"

#include <cassert>

namespace QZ {

void ConnectionStatusTable::Add(PendingConnection connection) {
  assert(!Find(*connection.peer));
  const GraphNode* peer = connection.peer;
  byPeer_[peer] = entries_.insert(entries_.end(), std::move(connection));
}

std::optional<PendingConnection> ConnectionStatusTable::Remove(const GraphNode& peer) {
  const auto found = byPeer_.find(&peer);
  if (found == byPeer_.end()) return std::nullopt;
  // Moved out before the erasure destroys the entry, so the caller owns the result.
  PendingConnection connection = std::move(*found->second);
  entries_.erase(found->second);
  byPeer_.erase(found);
  return connection;
}

const PendingConnection* ConnectionStatusTable::Find(const GraphNode& peer) const {
  const auto found = byPeer_.find(&peer);
  return found == byPeer_.end() ? nullptr : &*found->second;
}

}  // namespace QZ
