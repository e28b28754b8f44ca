#include "node/node_id_impl.h"

#include <utility>

#include <qz/core/binary_writer.h>

#include "engine/engine.h"
#include "node/node_impl.h"
#include "node/node_parts.h"
#include "node/node_pool_impl.h"

namespace QZ {

NodeIdImpl::NodeIdImpl(Engine& engine, ChannelUid channelUid, Origin origin, NodeId::StatusCallback callback)
    : engine_(engine.shared_from_this()),
      channelUid_(std::move(channelUid)),
      origin_(std::move(origin)),
      status_(Status::kPending),
      callback_(std::move(callback)) {}

NodeIdImpl::NodeIdImpl(Engine& engine, const Client& peer, Origin origin, NodeId::StatusCallback callback,
                       std::shared_ptr<SharedKnownPeer> share)
    : engine_(engine.shared_from_this()),
      channelUid_(peer.GetChannelUid()),
      origin_(std::move(origin)),
      peer_(peer),
      hasPeer_(true),
      status_(Status::kConnected),
      callback_(std::move(callback)),
      share_(std::move(share)) {}

bool NodeIdImpl::Send(std::uint64_t header, const Binary& payload, const Engine* from,
                      const TraceContext& trace) {
  if (from != nullptr && from != engine_.get()) return false;

  Status status = GetStatus();
  if (status == Status::kPending) {
    const std::lock_guard lock(mutex_);
    status = GetStatus();
    if (status == Status::kPending) queue_.push_back({header, payload, trace});
  }
  if (status == Status::kConnected) Transmit(header, payload, trace);
  return status != Status::kClosed;
}

bool NodeIdImpl::IsBoundTo(const Client& client) const { return HasPeer() && *peer_ == client; }

Status NodeIdImpl::GetStatus() const {
  const Status status = status_.load();
  if (status == Status::kClosed || engine_->IsStopped()) return Status::kClosed;
  return status == Status::kConnected && peer_->IsClosing() ? Status::kClosed : status;
}

ChannelId NodeIdImpl::ToChannelId() const {
  return {engine_.get(), HasPeer() ? peer_->GetId() : kUnassignedClientId, channelUid_};
}

ResultCode NodeIdImpl::Write(BinaryWriter& writer) const {
  if (GetStatus() != Status::kConnected) return kFail;
  std::shared_ptr<NodePoolImpl> pool = origin_.pool.lock();
  if (!pool) pool = NodePoolImpl::Of(*peer_);
  const std::shared_ptr<NodeImpl> node = pool ? pool->LockNode() : nullptr;
  if (!node) return kFail;

  const ClientId address = peer_->GetId();
  const bool written = succeeded(writer.WriteString(node->GetParts().link.GetHypervisorUuid())) &&
                       succeeded(writer.WriteString(pool->GetName())) &&
                       succeeded(writer.WriteUint32(clientIdHypervisor(address))) &&
                       succeeded(writer.WriteInt32(clientIdNumber(address)));
  return written ? kOk : kOutOfMemory;
}

void NodeIdImpl::SetConnected(const Client& peer, std::string_view poolName) {
  std::vector<QueuedMessage> queued;
  std::unique_lock lock(mutex_);
  if (HasPeer()) return;
  peer_ = peer;
  hasPeer_ = true;
  // Senders wait for the lock until the status changes, so none overtakes the queue.
  queued.swap(queue_);
  for (const QueuedMessage& message : queued) Transmit(message.header, message.payload, message.trace);
  const bool wasClosed = status_.exchange(Status::kConnected) == Status::kClosed;
  const bool reduced = closedReduced_;
  lock.unlock();

  Notify(poolName);
  if (wasClosed) Close(reduced);
}

void NodeIdImpl::Detach() { MarkClosed(std::nullopt); }

void NodeIdImpl::Notify(std::string_view poolName) {
  std::unique_lock lock(mutex_);
  const NodeId::StatusCallback callback =
      GetStatus() == Status::kClosed ? std::exchange(callback_, nullptr) : callback_;
  lock.unlock();

  if (callback) callback(NodeId(shared_from_this()), poolName);
}

ResultCode NodeIdImpl::Close(bool reduced) {
  // Let go of last, once nothing of the pool is held here.
  const std::shared_ptr<SharedKnownPeer> share = TakeShare();
  const Status previous = MarkClosed(reduced);
  const std::shared_ptr<NodePoolImpl> pool = origin_.pool.lock();
  if (previous == Status::kClosed || !pool) return kFail;
  if (!share) {
    return pool->SendCloseId(origin_.selection, previous == Status::kConnected ? *peer_ : Client(), reduced);
  }
  // The other ids of the peer keep the connection; only the requests sent through this one are given up.
  engine_->ReleasePendingAnswers(*this);
  return pool->LockNode() ? kOk : kFail;
}

NodeId::StatusCallback NodeIdImpl::GetCallback() const {
  const std::lock_guard lock(mutex_);
  return callback_;
}

void NodeIdImpl::SetCallbackUnconditionally(NodeId::StatusCallback callback) {
  const std::lock_guard lock(mutex_);
  callback_.swap(callback);
}

Status NodeIdImpl::MarkClosed(std::optional<bool> reduced) {
  std::vector<QueuedMessage> dropped;
  std::unique_lock lock(mutex_);
  const Status previous = GetStatus();
  status_ = Status::kClosed;
  if (reduced && previous != Status::kClosed) closedReduced_ = *reduced;
  dropped.swap(queue_);
  lock.unlock();

  if (!dropped.empty()) {
    engine_->AbandonRequests(*this, dropped);
    engine_->ReleasePendingAnswers(*this);
  }
  return previous;
}

std::shared_ptr<SharedKnownPeer> NodeIdImpl::TakeShare() {
  const std::lock_guard lock(mutex_);
  return std::move(share_);
}

void NodeIdImpl::Transmit(std::uint64_t header, const Binary& payload, const TraceContext& trace) const {
  if (recorded_) engine_->RecordSentIfMonitoring(*peer_, header, payload);
  engine_->QueueOutgoing(*peer_, header, payload, trace);
}

}  // namespace QZ
