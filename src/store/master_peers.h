#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <qz/engine/channel_id.h>
#include <qz/node/node_pool.h>

#include "store/pending_versions.h"

namespace QZ {

class LibraryNode;

/// A master's view of the other masters of its store: who they are, what they have yet to acknowledge, and
/// the requests that must wait for them. It lives on the node's compute thread.
class MasterPeers {
 public:
  using Handler = std::function<void(const Binary& bytes, const Channel& channel)>;
  using AnswerHandler = std::function<void(const Binary& answer)>;

  /// `handle` is given the requests that have waited, oldest first.
  MasterPeers(LibraryNode& node, Handler handle) : node_(node), handle_(std::move(handle)) {}

  /// Every member of the pool will be sent `greeting`, and left `farewell`.
  ResultCode Join(const std::string& poolName, StoreWriter& greeting, StoreWriter& farewell);
  bool Any() const { return !peers_.empty(); }

  // Meeting. A peer is awaited from its greeting until its answer to ours.

  void OnGreeted(std::uint32_t position, const ChannelId& connection);
  void OnAnswered(std::uint32_t position);
  /// False when that master has come back already, over another connection.
  bool OnLeft(std::uint32_t position, const ChannelId& connection);
  /// The masters that have greeted over `connection` and have not left.
  std::vector<std::uint32_t> GreetedOver(const ChannelId& connection) const;
  /// Releases the messages that named a master which was not known.
  void OnMastersLearned();

  /// Sends a request to every peer. `onEnd` follows the last acknowledgement, unless the node stops first.
  void Broadcast(StoreWriter& request, std::function<void()> onEnd = {}, AnswerHandler onAnswer = {});
  /// The same, with that version pending until then.
  void Replicate(StoreWriter& request, std::uint64_t counter);
  /// While a rollback to that version is under way, writes wait, and so do reads from there on.
  void BeginRollback(std::uint64_t counter) { rollbacks_.Register(counter); }
  void EndRollback(std::uint64_t counter) { rollbacks_.Release(counter, released_); }
  /// The oldest of our changes that is still on its way; invalid when there is none.
  VersionStamp LowestPending() const { return {changes_.LowestPending()}; }

  // Each of these gives true when it has kept the request for later.

  bool HoldWhileMeeting(const StoreRequest& request);
  /// For the rollbacks to a version up to `counter`.
  bool HoldForRollbacks(const StoreRequest& request, std::uint64_t counter = VersionStamp::kInvalidCounter);
  /// For the acknowledgement of our changes up to `counter`.
  bool HoldForChanges(const StoreRequest& request, std::uint64_t counter);
  /// For both.
  bool HoldReader(const StoreRequest& request, std::uint64_t counter = VersionStamp::kInvalidCounter);
  void HoldForUnknownMaster(const StoreRequest& request) {
    untranslated_.push_back({request.bytes, request.channel});
  }

  /// Handles the requests whose wait is over; does nothing inside such a request.
  void HandleReleased();
  /// Runs `work`, and only then the requests that it has released.
  template <class Work>
  void Run(Work work) {
    const bool nested = std::exchange(busy_, true);
    work();
    busy_ = nested;
    if (!released_.empty()) HandleReleased();
  }

 private:
  class PendingResults;

  struct Peer {
    std::vector<ChannelId> greetings;  ///< The connection of each.
    std::size_t answers = 0;
  };

  bool IsMeeting() const;
  void Release(HeldMessages& messages);

  LibraryNode& node_;
  const Handler handle_;
  NodePool pool_;
  std::map<std::uint32_t, Peer> peers_;  ///< By position in the master table.

  PendingVersions changes_;
  PendingVersions rollbacks_;
  HeldMessages heldForMeeting_;
  HeldMessages untranslated_;
  HeldMessages released_;
  bool busy_ = false;
};

}  // namespace QZ
