#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <qz/core/node_uid.h>
#include <qz/engine/unique_name.h>

#include "engine/client_id.h"

namespace QZ {

class ConnectionInfos;
class Output;

/// What a later layer groups peers by, such as a node's pool. The engine keeps a weak reference for each peer
/// and never uses it, so a group may go while its former members are still referred to.
class ClientGroup {
 protected:
  ~ClientGroup() = default;
};

/// A shared handle on the record of one peer: its transport, address, identity and close state. Every
/// operation may be called from any thread; like a pointer, one handle must not be assigned while another
/// thread reads it. A handle is null only after it has been moved from.
class Client {
 public:
  enum class CloseState : std::uint32_t { kOpen, kClosing, kClosed };

  /// An empty record, as lookups give when they find nothing: unidentified, closing, without transport.
  Client();
  /// An open record. Without a transport, what is sent to it is dropped.
  static Client Create(ClientId id, std::shared_ptr<Output> transport = nullptr);
  /// An open record for a connection that a listener has accepted, before the peer has said who it is.
  static Client CreateAccepted(std::shared_ptr<Output> transport);
  /// The sender of what a process posts to its own engine.
  static Client CreateLocal() { return Create(kLocalClientId); }

  /// Same record; the order is arbitrary but stable.
  bool operator==(const Client& other) const { return record_ == other.record_; }
  bool operator<(const Client& other) const { return record_ < other.record_; }
  std::size_t Hash() const { return std::hash<const void*>()(record_.get()); }

  // Address.

  ClientId GetId() const { return record_->id; }
  bool IdEquals(ClientId id) const { return GetId() == id; }
  bool IsIdentified() const { return clientIdNumber(GetId()) != kUnassignedClientNumber; }
  bool IsHypervisor() const { return clientIdNumber(GetId()) == kHypervisorClientNumber; }
  bool IsNode() const { return clientIdNumber(GetId()) >= 0; }
  void WriteId(JSON::JOStream& object) const { writeClientId(object, GetId()); }
  /// Whether the address is one that this engine has reason to believe: it dialled the peer itself, or the
  /// peer came through a trusted transport (in process, shared memory, socket). A peer that came through a
  /// WebSocket listener only claims its address and its node.
  bool IsVouchedFor() const { return !record_->accepted || !IsWebSocket(); }
  /// Accepted through a WebSocket listener: what it makes the process hold counts in the strangers' bounds.
  bool IsStranger() const { return record_->stranger; }

  /// Stores the address, and the channel and peer that `name` gives as seen from node `self`.
  void SetIdentity(ClientId id, const UniqueName& name, const NodeUid& self) const;
  ChannelUid GetChannelUid() const;
  /// The first channel that the record was given: the one that the connection was made for. A later
  /// selection served by the same connection renames the channel, not this.
  ChannelUid GetOriginChannelUid() const;
  std::optional<NodeUid> GetPeerUid() const;
  UniqueName GetUniqueName(const NodeUid& self) const;

  // Authentication.

  /// Null until an identity has been installed.
  std::shared_ptr<ConnectionInfos> GetConnectionInfos() const;
  /// Installs the identity and marks the peer authenticated.
  void SetConnectionInfos(std::shared_ptr<ConnectionInfos> infos) const;
  /// Installs the identity and leaves the mark as it is.
  void SetConnectionInfosRaw(std::shared_ptr<ConnectionInfos> infos) const;
  /// Installs an identity that only knows its authentication service, and leaves the mark as it is.
  void ReplaceConnectionInfos(const std::string& keywardUrl) const;
  /// Removes the identity and the mark.
  void ClearConnectionInfos() const;
  void MarkAuthenticated() const { record_->authenticated = true; }
  bool IsAuthenticated() const { return record_->authenticated; }
  bool IsUnauthenticatedWebSocket() const { return !IsAuthenticated() && IsWebSocket(); }
  void SetMonitoringAllowed() const { record_->monitoringAllowed = true; }
  bool NeedsMonitoringCheck() const { return IsAuthenticated() && !record_->monitoringAllowed; }

  // Marks that the owner keeps here. The `Mark` functions return the previous value.

  /// The hypervisor has reported this peer as a web peer.
  bool MarkCloseAnnounced() const { return record_->closeAnnounced.exchange(true); }
  bool IsCloseAnnounced() const { return record_->closeAnnounced; }
  /// The hypervisor has been told that this web peer may drop its own hypervisor link.
  bool MarkWebAdded() const { return record_->webAdded.exchange(true); }
  bool IsWebAddedAnnounced() const { return record_->webAdded; }
  /// The user has heard of the connection and is owed the disconnection.
  bool SetConnectNotified(bool notified) const { return record_->connectNotified.exchange(notified); }
  bool IsConnectNotified() const { return record_->connectNotified; }
  /// The group that the peer belongs to; null for none, and once the group has gone.
  void SetGroup(std::weak_ptr<ClientGroup> group) const;
  std::shared_ptr<ClientGroup> GetGroup() const;
  /// A balanced request is outstanding on the peer.
  void SetBusy(bool busy) const { record_->busy = busy; }
  /// The peer has said that it stops soon, which interrupts what it asked for. The word holds for this
  /// connection only: a new transport clears it.
  bool MarkStopAnnounced() const { return record_->stopAnnounced.exchange(true); }
  bool HasAnnouncedStop() const { return record_->stopAnnounced; }
  bool IsAvailable() const { return !IsClosing() && !record_->busy; }
  /// What waits in the backlog of the peer's connection, with each message's overhead: the engine's outputs
  /// keep it for the threads that decide whether to queue more.
  void SetBacklogCost(std::size_t cost) const { record_->backlogCost = cost; }
  std::size_t GetBacklogCost() const { return record_->backlogCost; }
  /// Counts what is queued for a peer that came through a WebSocket listener and has not reached the backlog
  /// or the transport of its connection yet: queued (positive) or handed on (negative). Does nothing for
  /// other peers, and tells whether it counted.
  bool CountUnflushed(std::int64_t cost) const {
    if (record_->stranger) record_->unflushed += cost;
    return record_->stranger;
  }
  /// Both of those.
  std::size_t GetWaitingOutput() const {
    return record_->backlogCost + static_cast<std::size_t>(std::max<std::int64_t>(record_->unflushed, 0));
  }

  // Transport.

  std::shared_ptr<Output> GetTransport() const;
  void SetTransport(std::shared_ptr<Output> transport) const;
  /// On this machine; true without a transport.
  bool IsLocal() const;
  bool IsWebSocket() const;
  std::string GetPeerAddress() const;
  /// See `Output::GetPeerSource`; empty without a transport.
  std::string GetPeerSource() const;
  /// Only a WebSocket keeps it, and only when it has none yet.
  void SetPeerAddress(std::string_view address) const;
  /// Probes a socket peer with a ping.
  void Interrupt() const;
  /// Counts what a peer that came through a WebSocket listener has sent and is not yet dispatched: received
  /// (positive) or taken for dispatch (negative). While it is over a bound, nothing more is read from the
  /// peer, which cannot then outrun the dispatch. The same holds for all such peers of the process together:
  /// while their count is over a joint bound, a peer that sends is read no further, and those so paused are
  /// read again once the count is back under half of it. Does nothing for other peers.
  void CountUndispatched(std::int64_t bytes) const {
    if (!record_->stranger) return;
    CountStrangersInput(bytes);
    CountCrowdInput(bytes);
  }
  /// For the thread that is about to read from the peer, between two of its messages: while all strangers'
  /// count is over the joint bound, pauses a stranger that is not paused for it yet, as `CountUndispatched`
  /// would once it had read, so that strangers that are read again together add one reading round past the
  /// bound, not one round each. True when it has paused it, and the peer is then not to be read.
  bool HoldBackForCrowd() const;
  /// Whether all strangers' count is over the joint bound.
  static bool AreStrangersCrowded();
  /// While the owner keeps enough of what the peer sent behind its login, nothing more is read from it: a
  /// message under way is read to its end first.
  void PauseForLogin(bool paused) const;
  /// When the last ping was answered; 0 when never.
  double GetLastActivityTime() const;

  // Closing.

  bool IsClosing() const { return record_->state != CloseState::kOpen; }
  bool IsClosed() const { return record_->state == CloseState::kClosed; }
  /// Closes the transport, once. What the peer had sent is still handled; what is queued for it is
  /// discarded. Returns the previous state.
  CloseState Close() const;
  /// Like `Close`, but what the peer had sent is no longer handled. Returns the previous state.
  CloseState Finish() const;

 private:
  struct Record {
    std::atomic<ClientId> id;
    std::atomic<CloseState> state;
    std::atomic<bool> authenticated = false;
    std::atomic<bool> monitoringAllowed = false;
    std::atomic<bool> closeAnnounced = false;
    std::atomic<bool> webAdded = false;
    std::atomic<bool> connectNotified = false;
    std::atomic<bool> busy = false;
    std::atomic<bool> stopAnnounced = false;
    std::atomic<std::size_t> backlogCost = 0;
    std::atomic<std::int64_t> unflushed = 0;
    bool accepted = false;
    /// Accepted through a WebSocket listener, and so paused while too much of its input waits.
    bool stranger = false;
    std::atomic<std::int64_t> undispatched = 0;
    std::atomic<bool> inputPaused = false;
    /// Wanted by the joint bound; the transport follows it under the mutex.
    std::atomic<bool> crowdPaused = false;

    std::mutex mutex;  ///< Guards what follows.
    std::shared_ptr<Output> transport;
    std::shared_ptr<ConnectionInfos> infos;
    ChannelUid channelUid;
    ChannelUid originChannelUid;
    std::optional<NodeUid> peerUid;
    std::weak_ptr<ClientGroup> group;
  };

  Client(ClientId id, CloseState state);
  void CountStrangersInput(std::int64_t bytes) const;
  struct Crowd;
  void CountCrowdInput(std::int64_t bytes) const;
  static void ApplyCrowdPause(Record& record);

  std::shared_ptr<Record> record_;
};

}  // namespace QZ

template <>
struct std::hash<QZ::Client> {
  std::size_t operator()(const QZ::Client& client) const noexcept { return client.Hash(); }
};
