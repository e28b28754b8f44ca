#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include <qz/core/binary.h>
#include <qz/engine/channel_uid.h>
#include <qz/log/trace_context.h>
#include <qz/node/node_id.h>

#include "engine/client.h"
#include "engine/queued_message.h"
#include "engine/request_target.h"

namespace QZ {

class BinaryWriter;
class NodePoolImpl;
class SharedKnownPeer;

/// What the copies of a `NodeId` share. Thread-safe.
///
/// The peer is written once, before the id turns connected, so sending to a connected id takes no lock.
class NodeIdImpl final : public RequestTarget, public std::enable_shared_from_this<NodeIdImpl> {
 public:
  /// The entry under which a pool keeps the id.
  struct Origin {
    std::weak_ptr<NodePoolImpl> pool{};
    std::int32_t selection = 0;
  };

  /// Closed, and nobody's.
  NodeIdImpl() = default;
  /// Pending.
  NodeIdImpl(Engine& engine, ChannelUid channelUid, Origin origin, NodeId::StatusCallback callback);
  /// Connected to `peer`. With a `share`, the id is one of several made for that peer, which share their
  /// pool's entry: it closes alone, and lets go of its share when it is closed or destroyed.
  NodeIdImpl(Engine& engine, const Client& peer, Origin origin, NodeId::StatusCallback callback,
             std::shared_ptr<SharedKnownPeer> share = nullptr);

  bool Send(std::uint64_t header, const Binary& payload, const Engine* from,
            const TraceContext& trace) override;
  bool IsBoundTo(const Client& client) const override;

  /// Closed too when the engine has stopped or the peer is closing.
  Status GetStatus() const;
  bool HasPeer() const { return hasPeer_.load(std::memory_order_acquire); }
  const ChannelUid& GetChannelUid() const { return channelUid_; }
  ChannelId ToChannelId() const;
  /// The form that `BinaryReader::ReadNodeId` reads; `kFail` unless connected to a member of a pool.
  ResultCode Write(BinaryWriter& writer) const;

  /// Completes the selection: the queued messages leave, and the callback is told. An id that was closed in
  /// the meantime is then closed again, to give the peer back. Only the first call counts.
  void SetConnected(const Client& peer, std::string_view poolName);
  /// Closes the id because its peer, its selection or its node has gone.
  void Detach();
  /// Calls the status callback, which is removed first when the id is closed. Hold no lock.
  void Notify(std::string_view poolName);
  ResultCode Close(bool reduced);

  /// For the id that carries the traffic records. Call it while the id is pending.
  void ExemptFromRecording() { recorded_ = false; }

  NodeId::StatusCallback GetCallback() const;
  void SetCallbackUnconditionally(NodeId::StatusCallback callback);

 private:
  /// Returns the status that it found, and ends the requests that will now never leave.
  Status MarkClosed(std::optional<bool> reduced);
  std::shared_ptr<SharedKnownPeer> TakeShare();
  void Transmit(std::uint64_t header, const Binary& payload, const TraceContext& trace) const;

  const std::shared_ptr<Engine> engine_;
  const ChannelUid channelUid_;
  const Origin origin_;
  std::optional<Client> peer_;
  std::atomic<bool> hasPeer_ = false;
  std::atomic<bool> recorded_ = true;
  std::atomic<Status> status_ = Status::kClosed;

  mutable std::mutex mutex_;  ///< Guards what follows, and every change of the status.
  std::vector<QueuedMessage> queue_;
  NodeId::StatusCallback callback_;
  bool closedReduced_ = false;
  std::shared_ptr<SharedKnownPeer> share_;
};

}  // namespace QZ
