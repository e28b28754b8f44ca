/*
 * Turns requests for a peer into pending selections of a named pool, and matches the answers to
 * them. `Select` and `ReadNodeId` ask the hypervisor, while `ConnectNode` posts to its own engine
 * the order that a hypervisor would send. `CompleteSelection` settles an answer, ignores it, or
 * parks it until `ReleaseParked` or `FailParked` is called for the peer. Failures to ask are
 * posted as answers too, and so take the same path. `mutex_` guards the pool map but not the
 * parked selections and awaited replies, so the methods that use those must not run concurrently.
 */
#include "node/selections.h"

#include <algorithm>
#include <utility>

#include <qz/core/binary_reader.h>
#include <qz/core/clock.h>

#include "core/compatibility.h"
#include "engine/control_names.h"
#include "node/error_publisher.h"
#include "node/hypervisor_link.h"
#include "node/node_core.h"
#include "node/peer_records.h"
#include "node/registration.h"
#include "transport/peer_address.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

JSON::JOStream addressObject(ClientId id) {
  JSON::JOStream object;
  writeClientId(object, id);
  return object;
}

/// The "connect!" that a hypervisor would send, with the "id!" that the peer is to answer in its place.
JSON::JOStream makeConnectOrder(std::string_view url, const PeerAddress& address, const ChannelUid& channel) {
  const ClientId peer = makeClientId(kNoHypervisorNumber, nextConnectionNumber());
  // The reply travels inside the order. Its pool and unique id are what `CompleteSelection` later
  // uses to find the waiting selection.
  JSON::JOStream reply = addressObject(peer);
  reply.Add("_", ControlName::kId).Add("pool", url).Add("uniqueId", channel.GetCriterionUniqueId());

  JSON::JOStream order = addressObject(peer);
  order.Add("_", ControlName::kConnect).Add("pool", url).Add("replyId", reply);
  order.Add("name", addressObject(makeClientId(kNoHypervisorNumber, 0)));
  UniqueName::Serialize(order, channel, std::nullopt);
  address.Serialize(order);
  // The kind alone justifies the cast, so no other address class may report `kContext`.
  if (address.GetKind() == EndpointKind::kContext) {
    order.Add("ctxName", addressObject(static_cast<const ContextAddress&>(address).contextId));
  }
  return order;
}

}  // namespace

Selections::Selections(NodeCore& core, HypervisorLink& link, const PeerRecords& peers,
                       const ErrorPublisher& errors, Registration& registration, std::weak_ptr<NodeImpl> node)
    : core_(core),
      link_(link),
      peers_(peers),
      errors_(errors),
      registration_(registration),
      node_(std::move(node)) {}

std::shared_ptr<NodePoolImpl> Selections::GetOrCreatePool(std::string_view name) {
  // Null once the node has stopped, even for a pool that exists, so callers have to check.
  if (core_.IsStopped()) return nullptr;
  const std::lock_guard lock(mutex_);
  // A new name first gets an empty slot, which the next line fills under the same lock; no other
  // thread can see it null.
  std::shared_ptr<NodePoolImpl>& pool = pools_[std::string(name)];
  if (!pool) pool = std::make_shared<NodePoolImpl>(std::string(name), core_.GetEngine(), node_);
  return pool;
}

std::shared_ptr<NodePoolImpl> Selections::GetPoolOfPeer(std::string_view name) {
  // The name is the peer's choice and would become a key in the map, hence the bound. A name of
  // exactly the limit still passes.
  if (name.size() <= StrangerBounds::kPeerPoolNameBytes) return GetOrCreatePool(name);
  // `exchange` returns false to one caller only, so peers cannot make the node repeat this error.
  if (!longNameReported_.exchange(true)) {
    errors_.PublishError("ignores the peers that introduce themselves with a pool name longer than " +
                         std::to_string(StrangerBounds::kPeerPoolNameBytes) + " bytes");
  }
  return nullptr;
}

// The reference parameter matters: a copy would raise the count tested below from 2 to 3, and no
// pool would ever be forgotten. For the same reason the caller may hold just one pointer to it.
void Selections::ForgetIfIdle(const std::shared_ptr<NodePoolImpl>& pool) {
  if (!pool) return;
  const std::lock_guard lock(mutex_);
  const auto found = pools_.find(pool->GetName());
  // The caller's and the map's: no user, balancer or peer on its way in holds it, and while we hold the lock
  // nobody can take it from the map. Only then does its idleness last: a user who let go of it a moment
  // before may have made a selection in it, whose answer would go to a new pool of the same name.
  if (found != pools_.end() && found->second == pool && pool.use_count() == 2 && pool->IsIdle())
    pools_.erase(found);
}

// Returns a snapshot, so that callers can use the pools without the lock. While it lives, its
// pointers also keep `ForgetIfIdle` from erasing these pools.
std::vector<std::shared_ptr<NodePoolImpl>> Selections::GetPools() const {
  std::vector<std::shared_ptr<NodePoolImpl>> pools;
  const std::lock_guard lock(mutex_);
  pools.reserve(pools_.size());
  for (const auto& [name, pool] : pools_) pools.push_back(pool);
  return pools;
}

bool Selections::HasPendingSelection() const {
  const auto pools = GetPools();
  return std::any_of(pools.begin(), pools.end(),
                     [](const auto& pool) { return pool->HasPendingSelection(); });
}

// kFail means that nothing was asked. kOk means only that the selection is pending: a request that
// cannot be sent fails later, through a posted answer.
ResultCode Selections::Select(NodePoolImpl& pool, NodeId& id, const SelectOptions& options) {
  const CriterionImpl& criterion = options.criterion.GetImpl();
  if (!core_.ExpectsHypervisor() || criterion.IsIdentifierWithoutName()) return kFail;
  // From here on the selection keeps the link from being dropped.
  if (!pool.AddPendingSelection(id, options.criterion, SelectionKind::kByHypervisor)) return kFail;
  // A failed reconnection is not handled here: `Ask` finds it still due and posts the failure.
  const Client hypervisor = registration_.EnsureHypervisorLink();

  JSON::JOStream request;
  request.Add("_", ControlName::kIdQuery).Add("pool", pool.GetName());
  criterion.Serialize(request);
  if (options.channelInfos.GetConnectionInfos() != nullptr && !hypervisor.IsWebSocket()) {
    request.Add("onBehalf", options.channelInfos.OnBehalfStream());
  }

  // The timer is a message to this node's own engine, due at an absolute time, and leads to
  // `OnSelectTimeout`, which finds the selection by pool and unique id. It is set before the
  // request goes out, so sending counts towards the time. Zero or less sets no timer.
  if (criterion.GetTimeout() > 0) {
    JSON::JOStream timeout;
    timeout.Add("_", ControlName::kSelectTimeout)
        .Add("pool", pool.GetName())
        .Add("uniqueId", criterion.GetUniqueId());
    core_.GetEngine().PushDelayedMessageTo(criterion.GetUniqueId(), timeout,
                                           getCurrentTime() + criterion.GetTimeout());
  }
  Ask(hypervisor, std::move(request), options.traceContext);
  return kOk;
}

ResultCode Selections::ConnectNode(std::string_view url, NodeId& id) {
  // The URL serves as the pool's name, so connecting again to the same URL finds the same pool
  // while that exists.
  const std::shared_ptr<NodePoolImpl> pool = GetOrCreatePool(url);
  const Criterion criterion;
  if (!pool || !pool->AddPendingSelection(id, criterion, SelectionKind::kByUrl)) return kFail;

  const std::unique_ptr<PeerAddress> address = PeerAddress::Parse(url);
  if (!address) return kInvalidArgument;
  // Handled as if a hypervisor had ordered the connection. kOk therefore says that the order was
  // posted, not that the peer was reached.
  core_.GetEngine().PostText(
      makeConnectOrder(url, *address, ChannelUid(core_.GetUid(), criterion)).ToMessage());
  return kOk;
}

ResultCode Selections::GetNodeId(const ChannelId& channel, NodeId& id) {
  const Client peer = core_.FindPeer(channel);
  // The id joins the pool that the peer already belongs to; none is created for it.
  const std::shared_ptr<NodePoolImpl> pool = NodePoolImpl::Of(peer);
  if (!pool) return kFail;
  pool->AddKnownPeer(id, peer);
  return kOk;
}

bool Selections::ReadNodeId(BinaryReader& reader, NodeId& id) {
  StringView uuid;
  StringView poolName;
  std::uint32_t hypervisor = 0;
  std::int32_t number = 0;
  // The order of the reads is the serialized format: uuid, pool, hypervisor, number. The check for
  // a hypervisor comes last, so the reader has moved past the id even when that check fails.
  if (failed(reader.ReadStringView(uuid)) || failed(reader.ReadStringView(poolName)) ||
      failed(reader.ReadUint32(hypervisor)) || failed(reader.ReadInt32(number)) ||
      !core_.ExpectsHypervisor()) {
    return false;
  }
  const std::shared_ptr<NodePoolImpl> pool = GetOrCreatePool(poolName);
  const Criterion criterion;
  if (!pool || !pool->AddPendingSelection(id, criterion, SelectionKind::kByHypervisor)) return false;

  JSON::JOStream request = addressObject(makeClientId(hypervisor, number));
  request.Add("_", "unserializeId").Add("uuid", uuid).Add("pool", poolName);
  criterion.GetImpl().Serialize(request);
  // True is returned whether or not this can be sent; a failure arrives as an answer to the
  // pending selection.
  Ask(registration_.EnsureHypervisorLink(), std::move(request), TraceContext::none);
  return true;
}

ResultCode Selections::RequestBalancerConnection(const NodePoolImpl& pool) const {
  // Held for a dropped link, the request would wait for a selection that may never be made.
  registration_.EnsureHypervisorLink();
  if (link_.IsReconnectionDue()) return kFail;
  return link_.Send(
      JSON::JOStream().Add("_", "connect?").Add("pool", pool.GetName()).Add("balancer", true).ToMessage());
}

// A connection made by URL, or any connection of a node without a hypervisor, is closed by a local
// notification. Otherwise the id of a known peer just fails locally, and another id is announced
// to the hypervisor, directly or through the peer. False is returned only after the direct
// announcement, the one case that posts nothing to this node's engine although a hypervisor is
// expected.
bool Selections::CloseConnection(const Client& peer, JSON::JOStream message, SelectionKind kind) {
  Engine& engine = core_.GetEngine();
  if (kind == SelectionKind::kByUrl || isConnectedByUrl(peer.GetId()) || !core_.ExpectsHypervisor()) {
    // Without a peer yet, the id is closed again as soon as it has one.
    if (!peer.IsIdentified()) return true;
    const std::uint64_t header = HeaderWord::Make(false, HeaderType::kLocalNotification);
    engine.PushInput(peer, header, message.Add("_", ControlName::kClientClosed).ToMessage());
    return true;
  }

  // The hypervisor never counted an id that was made for a known peer.
  if (kind != SelectionKind::kKnownPeer) {
    // Without an identified peer, the compatibility switch has no effect; only an announced close
    // then avoids the direct way.
    const bool throughPeer = (compatRedirectCloseId() && peer.IsIdentified()) || peer.IsCloseAnnounced();
    if (!throughPeer) {
      link_.Send(message.ToMessage());
      return false;
    }
    engine.QueueOutgoing(peer, HeaderWord::Make(false, HeaderType::kControl), message.ToMessage());
  }
  // The same message now serves as the local answer, once `PostFailure` has added the closed
  // status.
  PostFailure(std::move(message));
  return true;
}

void Selections::CompleteSelection(const JSON::JIStream& answer, const Client& sender) {
  std::shared_ptr<NodePoolImpl> pool = FindPool(answer.ReadStringView("pool"));
  // An answer never creates a pool; one for an unknown or forgotten pool is dropped.
  if (!pool) return;
  const std::int32_t selection = answer.ReadInt32("uniqueId");
  const ClientId peerId = link_.ReadPeerId(answer);

  if (sender.IsNode()) {
    // A peer may confirm the connection that was made to it, and nothing else.
    const auto awaited = awaitedReplies_.find(sender);
    // Pool and number must both match what `AwaitReply` noted for this very connection. If 7 is
    // awaited and 8 arrives, the reply is ignored and the entry stays for the right one.
    if (awaited == awaitedReplies_.end() || awaited->second.pool != pool ||
        awaited->second.selection != selection)
      return;
    // Removed before completing, so that a repeated reply has no effect and the peer's departure
    // does not fail this selection through the entry.
    awaitedReplies_.erase(awaited);
    pool->OnSelectionAnswered(sender, selection, UniqueName::From(answer));
  } else if (answer.Exist("status")) {
    // Any other status changes nothing, and the selection stays pending.
    if (answer.ReadInt32("status") == static_cast<std::int32_t>(Status::kClosed))
      pool->FailSelection(selection);
  } else if (const Client peer = peers_.FindArranged(peerId, UniqueName::From(answer));
             NodePoolImpl::Of(peer) != nullptr) {
    // Here the connection was quicker than the hypervisor's answer, so nothing needs parking.
    pool->OnSelectionAnswered(peer, selection, UniqueName::From(answer));
  } else {
    // The connection that the hypervisor has arranged is yet to come.
    parked_.emplace(peerId, WaitingSelection{std::move(pool), selection, UniqueName::From(answer)});
  }
}

void Selections::AwaitReply(const Client& peer, const JSON::JIStream& replyId) {
  if (auto pool = FindPool(replyId.ReadStringView("pool"))) {
    // The name is left empty because the peer's reply brings it.
    awaitedReplies_.emplace(peer, WaitingSelection{std::move(pool), replyId.ReadInt32("uniqueId"), {}});
  }
}

void Selections::OnSelectTimeout(const JSON::JIStream& message) {
  if (const auto pool = FindPool(message.ReadStringView("pool")))
    pool->OnSelectTimeout(message.ReadInt32("uniqueId"));
}

void Selections::ReleaseParked(const Client& peer) {
  // Selections parked under one address can name different connections. Those that this peer does
  // not fit stay parked for the one that does.
  const auto isArranged = [&](const WaitingSelection& parked) {
    return peers_.IsArranged(peer, parked.name);
  };
  // The entries have left `parked_` before any pool is called, so what a pool does in response
  // cannot disturb the iteration.
  for (const WaitingSelection& parked : TakeParked(peer.GetId(), isArranged))
    parked.pool->OnSelectionAnswered(peer, parked.selection, parked.name);
}

void Selections::FailParked(ClientId peer) {
  // Without a predicate, everything parked for the address is taken.
  for (const WaitingSelection& parked : TakeParked(peer)) parked.pool->FailSelection(parked.selection);
}

void Selections::DropSelectionsOfClient(const Client& peer) {
  // `extract` finds and removes in one step; its handle is empty when no reply was awaited from
  // this peer.
  if (const auto awaited = awaitedReplies_.extract(peer))
    awaited.mapped().pool->FailSelection(awaited.mapped().selection);
  if (const auto pool = NodePoolImpl::Of(peer)) pool->DropSelectionsOfClient(peer);
}

void Selections::Ask(const Client& hypervisor, JSON::JOStream request, const TraceContext& trace) {
  // A reconnection that is still due is one that has just failed.
  if (link_.IsReconnectionDue() ||
      failed(core_.GetEngine().SendText(hypervisor, request.ToMessage(), trace))) {
    PostFailure(std::move(request));
  }
}

void Selections::PostFailure(JSON::JOStream selection) {
  // Pool and unique id must already be in `selection`, since `CompleteSelection` looks them up in
  // the posted answer.
  selection.Add("_", ControlName::kId).Add("status", static_cast<std::int32_t>(Status::kClosed));
  core_.GetEngine().PostText(selection.ToMessage());
}

// Unlike `GetOrCreatePool`, this never adds a pool. The pointer returned keeps the pool alive
// after the lock is gone.
std::shared_ptr<NodePoolImpl> Selections::FindPool(std::string_view name) const {
  const std::lock_guard lock(mutex_);
  const auto found = pools_.find(name);
  return found == pools_.end() ? nullptr : found->second;
}

std::vector<Selections::WaitingSelection> Selections::TakeParked(
    ClientId peer, const std::function<bool(const WaitingSelection&)>& takes) {
  std::vector<WaitingSelection> taken;
  const auto [first, last] = parked_.equal_range(peer);
  // `erase` invalidates only the erased entry and returns the next, so `last` stays valid. Of
  // three entries whose second is refused, the first and third are taken and the second remains.
  for (auto entry = first; entry != last;) {
    if (takes && !takes(entry->second)) {
      ++entry;
      continue;
    }
    taken.push_back(std::move(entry->second));
    entry = parked_.erase(entry);
  }
  return taken;
}

}  // namespace QZ
