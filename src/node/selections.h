#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/engine/unique_name.h>
#include <qz/node/node_id.h>
#include <qz/node/select_options.h>

#include "engine/client.h"
#include "node/node_pool_impl.h"

namespace QZ {

class BinaryReader;
class ErrorPublisher;
class HypervisorLink;
class NodeCore;
class NodeImpl;
class PeerRecords;
class Registration;

/// A node's pools, and the road of an id from the request for it to its answer and its close.
///
/// The hypervisor's "id!" often overtakes the connection that it names; it is then parked until that peer has
/// joined a pool. The members under "Messages" belong to the compute thread, and the others are thread-safe.
class Selections {
 public:
  Selections(NodeCore& core, HypervisorLink& link, const PeerRecords& peers, const ErrorPublisher& errors,
             Registration& registration, std::weak_ptr<NodeImpl> node);

  // Pools. Those that the node uses last as long as it does; one that was made for peers goes with the last
  // of them.

  /// Null when the node has stopped.
  std::shared_ptr<NodePoolImpl> GetOrCreatePool(std::string_view name);
  /// The same for a name that a peer gives: null, too, when the name is longer than a node's may be, which is
  /// reported the first time.
  std::shared_ptr<NodePoolImpl> GetPoolOfPeer(std::string_view name);
  /// Forgets `pool` when it holds nothing and nobody but the caller, whose handle this is, has one on it.
  void ForgetIfIdle(const std::shared_ptr<NodePoolImpl>& pool);
  std::vector<std::shared_ptr<NodePoolImpl>> GetPools() const;
  bool HasPendingSelection() const;

  // Ways to get an id.

  ResultCode Select(NodePoolImpl& pool, NodeId& id, const SelectOptions& options);
  ResultCode ConnectNode(std::string_view url, NodeId& id);
  ResultCode GetNodeId(const ChannelId& channel, NodeId& id);
  bool ReadNodeId(BinaryReader& reader, NodeId& id);
  /// Asks the hypervisor to connect all members of a pool, present and future.
  ResultCode RequestBalancerConnection(const NodePoolImpl& pool) const;

  /// Sends the "closeId" of an id to whoever must hear of it. False when that is the hypervisor, which
  /// decides about the connection; otherwise the id's end follows by itself.
  bool CloseConnection(const Client& peer, JSON::JOStream message, SelectionKind kind);

  // Messages.

  void CompleteSelection(const JSON::JIStream& answer, const Client& sender);
  /// The selection that `replyId` names is completed by the peer's own "id!", or fails with its connection.
  void AwaitReply(const Client& peer, const JSON::JIStream& replyId);
  void OnSelectTimeout(const JSON::JIStream& message);
  /// The peer has joined its pool, or never will.
  void ReleaseParked(const Client& peer);
  void FailParked(ClientId peer);
  /// The peer has gone.
  void DropSelectionsOfClient(const Client& peer);

 private:
  /// A selection that waits for its peer: for it to join its pool, with the name that the answer gave, or for
  /// its confirming "id!".
  struct WaitingSelection {
    std::shared_ptr<NodePoolImpl> pool;
    std::int32_t selection;
    UniqueName name;
  };

  /// Sends the request for a selection, which fails if there is no link to carry it.
  void Ask(const Client& hypervisor, JSON::JOStream request, const TraceContext& trace);
  /// Fails, on the compute thread, the selection that the object names by "pool" and "uniqueId".
  void PostFailure(JSON::JOStream selection);
  std::shared_ptr<NodePoolImpl> FindPool(std::string_view name) const;
  /// Those of the peer with that address that `takes` accepts.
  std::vector<WaitingSelection> TakeParked(ClientId peer,
                                           const std::function<bool(const WaitingSelection&)>& takes = {});

  NodeCore& core_;
  HypervisorLink& link_;
  const PeerRecords& peers_;
  const ErrorPublisher& errors_;
  Registration& registration_;
  const std::weak_ptr<NodeImpl> node_;
  /// Answered by the hypervisor before the peer had joined its pool.
  std::multimap<ClientId, WaitingSelection> parked_;
  /// Made by URL, to be confirmed by the peer itself.
  std::map<Client, WaitingSelection> awaitedReplies_;

  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<NodePoolImpl>, std::less<>> pools_;
  std::atomic<bool> longNameReported_ = false;
};

}  // namespace QZ
