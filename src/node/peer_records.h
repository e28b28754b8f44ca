#pragma once

#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/engine/unique_name.h>

#include "engine/client.h"

namespace QZ {

class HypervisorLink;
class NodeCore;

/// Which of a node's peer records answers to an address. Thread-safe.
///
/// A record that the node dialled itself, or whose peer came through a trusted transport, has the address
/// that it was given (`Client::IsVouchedFor`). A WebSocket peer only claims one, and its node, in its
/// "setPool": it is given the claim while no other connection holds that address, and never counts where a
/// record that is vouched for does. A peer whose claim is refused stays a stranger on its own connection,
/// under a number of this process that no hypervisor knows, as a connection made by URL: nothing about it is
/// reported, and its record goes with its connection.
class PeerRecords {
 public:
  PeerRecords(const NodeCore& core, const HypervisorLink& link) : core_(core), link_(link) {}

  /// Decides the claim of an unvouched peer that introduces itself with `introduction`, once for each
  /// connection. Later introductions change nothing.
  void GrantClaim(const Client& peer, const JSON::JIStream& introduction) const;

  /// The record for an address that the hypervisor names: one vouched for, or else a WebSocket peer's.
  /// Empty when there is none.
  Client Find(ClientId id) const;
  /// The record that a selection, which the hypervisor answered with the peer `id` and the connection
  /// `name`, completes with: one vouched for, or else a WebSocket peer that is `IsArranged`. Empty when none.
  Client FindArranged(ClientId id, const UniqueName& name) const;
  /// Whether a selection answered with the connection `name` may complete with `peer`: a record vouched for
  /// may; a WebSocket peer only when its own introduction named the same two nodes, this one opening.
  bool IsArranged(const Client& peer, const UniqueName& name) const;

  /// Whether another open record than `peer` is a connection with the same node.
  bool SharesNode(const Client& peer) const;

  /// The open WebSocket peers, other than `vouched`, that claim its address. They are impostors:
  /// the node that `vouched` connects to came by another way.
  std::vector<Client> FindImpostorsOf(const Client& vouched) const;

 private:
  /// Whether an open record other than `peer` holds the address `id`, whatever the generation.
  bool IsTaken(const Client& peer, ClientId id) const;

  const NodeCore& core_;
  const HypervisorLink& link_;
};

}  // namespace QZ
