#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <qz/core/binary.h>
#include <qz/engine/unique_name.h>
#include <qz/node/node_pool.h>

#include "engine/client.h"
#include "node/criterion_impl.h"
#include "node/pool_members.h"

namespace QZ {

class Engine;
class Multiplexer;
class NodeImpl;

/// How an id came to be, which decides who must hear that it is closed.
enum class SelectionKind { kByHypervisor, kByUrl, kKnownPeer };

/// The entry of a pool that the ids made for one known peer share. Each id holds it, and the last one to be
/// closed or destroyed lets the entry go, unless the peer's departure took it first.
class SharedKnownPeer {
 public:
  SharedKnownPeer(std::weak_ptr<NodePoolImpl> pool, Client peer, std::int32_t selection)
      : pool_(std::move(pool)), peer_(std::move(peer)), selection_(selection) {}
  SharedKnownPeer(const SharedKnownPeer&) = delete;
  SharedKnownPeer& operator=(const SharedKnownPeer&) = delete;
  ~SharedKnownPeer();

  const Client& GetPeer() const { return peer_; }
  std::int32_t GetSelection() const { return selection_; }

 private:
  const std::weak_ptr<NodePoolImpl> pool_;
  const Client peer_;
  const std::int32_t selection_;
};

/// One node's view of a pool: the ids that it holds in it, and the members that it is connected to. It may
/// outlive the node. Thread-safe; user code is never called under its lock.
class NodePoolImpl : public std::enable_shared_from_this<NodePoolImpl>, public ClientGroup {
 public:
  NodePoolImpl(std::string name, Engine& engine, std::weak_ptr<NodeImpl> node);

  /// The pool that `peer` is a member of, or null.
  static std::shared_ptr<NodePoolImpl> Of(const Client& peer);

  const std::string& GetName() const { return name_; }
  /// Null once the node has stopped. The node is not destroyed while the result is held, so hold it briefly.
  std::shared_ptr<NodeImpl> LockNode() const;

  // Selections, by the unique number of their criterion.

  /// Registers a pending id, with the status callback of `id`, and puts it there. False when the number is
  /// taken.
  bool AddPendingSelection(NodeId& id, const Criterion& criterion, SelectionKind kind);
  /// Puts there a connected id for `peer`. Ids without a status callback of their own share one entry per
  /// peer while any of them is open, so that asking for the peer of every message takes no room; each still
  /// closes alone.
  void AddKnownPeer(NodeId& id, const Client& peer);
  bool HasPendingSelection() const;
  /// Whether the pool holds nothing: no selection, no member, no message for members to come.
  bool IsIdle() const;

  void OnSelectionAnswered(const Client& peer, std::int32_t selection, const UniqueName& name);
  void OnSelectTimeout(std::int32_t selection);
  void FailSelection(std::int32_t selection);
  /// For when no hypervisor is left to answer.
  void FailUnansweredSelections();
  /// The pool's part in closing an id; `peer` is an empty record while it was pending.
  ResultCode SendCloseId(std::int32_t selection, const Client& peer, bool reduced);

  // Members.

  PoolMembers& GetMembers() { return members_; }
  /// Makes `peer` a member, unless it is one of another pool, without sending it anything yet.
  void Enrol(const Client& peer);
  /// Gives an enrolled member the connection messages, and the next balanced message that waits.
  void OnMemberConnected(const Client& peer);
  /// Forgets a member and closes the ids that are bound to it.
  void DropSelectionsOfClient(const Client& peer);

  /// Sends `bytes` as a request to every member but the node itself. `kFail` when the node has stopped.
  ResultCode Broadcast(const Binary& bytes, const Multiplexer& multiplexer);
  /// Each member that joins from now on is sent `onConnection`, and left `onDisconnection` for the end of the
  /// connection; either may be empty. Asks the hypervisor to connect all members, present and future.
  ResultCode SetConnectionMessages(const Binary& onConnection, const Binary& onDisconnection);
  /// Warns one free member that the node's hypervisor stops.
  void SendNodeStopping(std::uint32_t delayedTimeout);

  /// Closes every id and gives up the waiting balanced messages, because the node has stopped. Status
  /// callbacks are called only with `notify`.
  void Clear(bool notify);

 private:
  struct Selection {
    std::shared_ptr<NodeIdImpl> id;
    CriterionImpl criterion;
    SelectionKind kind;
  };

  friend class SharedKnownPeer;

  /// The share of the entry that open ids of `peer` without a callback use, made when there is none.
  std::shared_ptr<SharedKnownPeer> ShareKnownPeer(const Client& peer);
  /// The last id that held `share` has let go of it.
  void ForgetKnownPeer(const SharedKnownPeer& share);
  std::optional<Selection> Find(std::int32_t selection) const;
  template <class Predicate>
  std::vector<Selection> TakeSelections(Predicate matches);
  void End(const Selection& selection);

  const std::string name_;
  const std::shared_ptr<Engine> engine_;
  const std::weak_ptr<NodeImpl> node_;
  PoolMembers members_;

  mutable std::mutex mutex_;
  std::map<std::int32_t, Selection> selections_;
  /// The entry of `selections_` that ids for a known peer share, while any of them holds it.
  std::map<Client, std::weak_ptr<SharedKnownPeer>> sharedKnownPeers_;
  Binary connectMessage_;
  Binary disconnectMessage_;
};

}  // namespace QZ
