#include "node/node_pool_impl.h"

#include <algorithm>
#include <utility>

#include <qz/node/multiplexer.h>

#include "core/compatibility.h"
#include "engine/control_names.h"
#include "log/forwarders.h"
#include "node/node_id_impl.h"
#include "node/node_impl.h"
#include "node/node_parts.h"

namespace QZ {
namespace {

void sendUnlessEmpty(const NodeId& target, HeaderType type, const Binary& payload) {
  if (payload.Empty()) return;
  target.GetImpl()->Send(HeaderWord::Make(payload.IsBinary(), type), payload, nullptr, TraceContext::none);
}

}  // namespace

NodePoolImpl::NodePoolImpl(std::string name, Engine& engine, std::weak_ptr<NodeImpl> node)
    : name_(std::move(name)), engine_(engine.shared_from_this()), node_(std::move(node)) {}

std::shared_ptr<NodePoolImpl> NodePoolImpl::Of(const Client& peer) {
  // A pool is the only group that a node's peers are put in.
  return std::static_pointer_cast<NodePoolImpl>(peer.GetGroup());
}

std::shared_ptr<NodeImpl> NodePoolImpl::LockNode() const {
  return engine_->IsStopped() ? nullptr : node_.lock();
}

bool NodePoolImpl::AddPendingSelection(NodeId& id, const Criterion& criterion, SelectionKind kind) {
  const std::int32_t number = criterion.GetImpl().GetUniqueId();
  const auto pending =
      std::make_shared<NodeIdImpl>(*engine_, ChannelUid(engine_->GetUid(), criterion),
                                   NodeIdImpl::Origin{weak_from_this(), number}, id.GetOnStatusChange());
  {
    const std::lock_guard lock(mutex_);
    if (!selections_.try_emplace(number, Selection{pending, criterion.GetImpl(), kind}).second) return false;
  }
  id = NodeId(pending);
  return true;
}

SharedKnownPeer::~SharedKnownPeer() {
  if (const std::shared_ptr<NodePoolImpl> pool = pool_.lock()) pool->ForgetKnownPeer(*this);
}

void NodePoolImpl::AddKnownPeer(NodeId& id, const Client& peer) {
  NodeId::StatusCallback callback = id.GetOnStatusChange();
  if (!callback) {
    std::shared_ptr<SharedKnownPeer> share = ShareKnownPeer(peer);
    const NodeIdImpl::Origin origin{weak_from_this(), share->GetSelection()};
    // Assigned with no lock held: the id that it replaces may hold the last share of another entry.
    id = NodeId(std::make_shared<NodeIdImpl>(*engine_, peer, origin, nullptr, std::move(share)));
    return;
  }

  const CriterionImpl criterion;
  const std::int32_t number = criterion.GetUniqueId();
  const auto own = std::make_shared<NodeIdImpl>(*engine_, peer, NodeIdImpl::Origin{weak_from_this(), number},
                                                std::move(callback));
  {
    const std::lock_guard lock(mutex_);
    selections_.try_emplace(number, Selection{own, criterion, SelectionKind::kKnownPeer});
  }
  id = NodeId(own);
}

std::shared_ptr<SharedKnownPeer> NodePoolImpl::ShareKnownPeer(const Client& peer) {
  // Released after the lock when it is not handed on: ours may have become the last share, which takes it.
  std::shared_ptr<SharedKnownPeer> existing;
  const std::lock_guard lock(mutex_);
  if (const auto entry = sharedKnownPeers_.find(peer); entry != sharedKnownPeers_.end()) {
    existing = entry->second.lock();
    const auto found = existing ? selections_.find(existing->GetSelection()) : selections_.end();
    if (found != selections_.end() && found->second.id->GetStatus() == Status::kConnected) return existing;
  }

  // The entry stands for all the ids that share it, and is never handed out itself.
  const CriterionImpl criterion;
  const std::int32_t number = criterion.GetUniqueId();
  auto entry =
      std::make_shared<NodeIdImpl>(*engine_, peer, NodeIdImpl::Origin{weak_from_this(), number}, nullptr);
  selections_.try_emplace(number, Selection{std::move(entry), criterion, SelectionKind::kKnownPeer});
  auto share = std::make_shared<SharedKnownPeer>(weak_from_this(), peer, number);
  sharedKnownPeers_.insert_or_assign(peer, share);
  return share;
}

void NodePoolImpl::ForgetKnownPeer(const SharedKnownPeer& share) {
  // Destroyed after the lock.
  decltype(selections_)::node_type forgotten;
  const std::lock_guard lock(mutex_);
  forgotten = selections_.extract(share.GetSelection());
  const auto entry = sharedKnownPeers_.find(share.GetPeer());
  if (entry != sharedKnownPeers_.end() && entry->second.expired()) sharedKnownPeers_.erase(entry);
}

bool NodePoolImpl::HasPendingSelection() const {
  const std::lock_guard lock(mutex_);
  return std::any_of(selections_.rbegin(), selections_.rend(),
                     [](const auto& entry) { return entry.second.id->GetStatus() == Status::kPending; });
}

bool NodePoolImpl::IsIdle() const {
  const std::lock_guard lock(mutex_);
  return selections_.empty() && connectMessage_.Empty() && disconnectMessage_.Empty() && members_.IsEmpty();
}

void NodePoolImpl::OnSelectionAnswered(const Client& peer, std::int32_t selection, const UniqueName& name) {
  peer.SetIdentity(peer.GetId(), name, engine_->GetUid());
  const std::optional<Selection> found = Find(selection);
  if (!found) return;
  if (found->criterion.GetTimeout() > 0)
    engine_->CancelDelayedMessage(ControlName::kSelectTimeout, selection);
  found->id->SetConnected(peer, name_);
  // The hypervisor may not know that the connection has broken, and its requests were ended without these.
  if (peer.IsClosing()) engine_->ReleasePendingAnswers(*found->id);
}

void NodePoolImpl::OnSelectTimeout(std::int32_t selection) {
  const std::optional<Selection> found = Find(selection);
  if (found && found->id->GetStatus() == Status::kPending) found->id->Close(false);
}

void NodePoolImpl::FailSelection(std::int32_t selection) {
  std::unique_lock lock(mutex_);
  const auto taken = selections_.extract(selection);
  lock.unlock();
  if (!taken) return;

  // Closed first, so that no request can be added behind those that are ended here.
  taken.mapped().id->Detach();
  engine_->ReleasePendingAnswers(*taken.mapped().id);
  End(taken.mapped());
}

void NodePoolImpl::FailUnansweredSelections() {
  const auto isUnanswered = [](const Selection& selection) {
    return selection.kind == SelectionKind::kByHypervisor && !selection.id->HasPeer();
  };
  for (const Selection& selection : TakeSelections(isUnanswered)) End(selection);
}

ResultCode NodePoolImpl::SendCloseId(std::int32_t selection, const Client& peer, bool reduced) {
  const std::shared_ptr<NodeImpl> node = LockNode();
  const std::optional<Selection> found = Find(selection);
  if (!node || !found) return kFail;

  // Without a peer yet, the hypervisor finds the requester by the selection's own name.
  const NodeUid& self = engine_->GetUid();
  const UniqueName name = peer.IsIdentified()
                              ? peer.GetUniqueName(self)
                              : UniqueName::From(found->id->GetChannelUid(), self, std::nullopt);
  Log::qzCloseIdRequest_v1(name_, name.GetChannelUid().GetStringView());
  JSON::JOStream message;
  message.Add("_", ControlName::kCloseId).Add("pool", name_);
  if (reduced) message.Add("reduced", true);
  if (compatRedirectCloseId()) name.Serialize(message);
  if (peer.IsIdentified()) peer.WriteId(message);
  found->criterion.Serialize(message);
  const bool endFollows = node->GetParts().selections.CloseConnection(peer, std::move(message), found->kind);

  // The connection may serve other selections for long, and this one has nobody left to tell of its end.
  if (!endFollows && peer.IsIdentified() && !found->id->GetCallback()) {
    const std::lock_guard lock(mutex_);
    selections_.erase(selection);
  }
  return kOk;
}

void NodePoolImpl::Enrol(const Client& peer) {
  if (Of(peer) == nullptr) peer.SetGroup(weak_from_this());
}

void NodePoolImpl::OnMemberConnected(const Client& peer) {
  if (!members_.Add(peer)) return;
  members_.SendNextQueued(peer);

  const std::shared_ptr<NodeImpl> node = LockNode();
  if (!node || node->GetParts().link.IsOwnClient(peer)) return;
  std::unique_lock lock(mutex_);
  const Binary onDisconnection = disconnectMessage_;
  const Binary onConnection = connectMessage_;
  lock.unlock();

  const NodeId member(*engine_, peer);
  sendUnlessEmpty(member, HeaderType::kOnDisconnection, onDisconnection);
  sendUnlessEmpty(member, HeaderType::kMessage, onConnection);
}

void NodePoolImpl::DropSelectionsOfClient(const Client& peer) {
  members_.Remove(peer);
  {
    const std::lock_guard lock(mutex_);
    sharedKnownPeers_.erase(peer);
  }
  const auto isBound = [&](const Selection& selection) { return selection.id->IsBoundTo(peer); };
  for (const Selection& selection : TakeSelections(isBound)) End(selection);
}

ResultCode NodePoolImpl::Broadcast(const Binary& bytes, const Multiplexer& multiplexer) {
  const std::shared_ptr<NodeImpl> node = LockNode();
  if (!node) return kFail;
  for (const Client& member : members_.GetAll()) {
    if (!node->GetParts().link.IsOwnClient(member)) multiplexer.SendBinary(NodeId(*engine_, member), bytes);
  }
  return kOk;
}

ResultCode NodePoolImpl::SetConnectionMessages(const Binary& onConnection, const Binary& onDisconnection) {
  const std::shared_ptr<NodeImpl> node = LockNode();
  if (!node) return kFail;
  {
    const std::lock_guard lock(mutex_);
    connectMessage_ = onConnection;
    disconnectMessage_ = onDisconnection;
  }
  return node->GetParts().selections.RequestBalancerConnection(*this);
}

void NodePoolImpl::SendNodeStopping(std::uint32_t delayedTimeout) {
  const std::optional<Client> member = members_.FindFree();
  if (!member) return;
  const Message notice =
      JSON::JOStream().Add("_", "callOnNodeStopping").Add("delayedTimeout", delayedTimeout).ToMessage();
  sendUnlessEmpty(NodeId(*engine_, *member), HeaderType::kNodeStopping, notice);
}

void NodePoolImpl::Clear(bool notify) {
  members_.Clear();
  {
    const std::lock_guard lock(mutex_);
    sharedKnownPeers_.clear();
  }
  for (const Selection& selection : TakeSelections([](const Selection&) { return true; })) {
    if (!notify) selection.id->SetCallbackUnconditionally(nullptr);
    End(selection);
  }
}

std::optional<NodePoolImpl::Selection> NodePoolImpl::Find(std::int32_t selection) const {
  const std::lock_guard lock(mutex_);
  const auto found = selections_.find(selection);
  if (found == selections_.end()) return std::nullopt;
  return found->second;
}

template <class Predicate>
std::vector<NodePoolImpl::Selection> NodePoolImpl::TakeSelections(Predicate matches) {
  std::vector<Selection> taken;
  const std::lock_guard lock(mutex_);
  std::erase_if(selections_, [&](const auto& entry) {
    if (!matches(entry.second)) return false;
    taken.push_back(entry.second);
    return true;
  });
  return taken;
}

void NodePoolImpl::End(const Selection& selection) {
  if (selection.criterion.GetTimeout() > 0) {
    engine_->CancelDelayedMessage(ControlName::kSelectTimeout, selection.criterion.GetUniqueId());
  }
  selection.id->Detach();
  selection.id->Notify(name_);
}

}  // namespace QZ
