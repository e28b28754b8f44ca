#include "node/direct_connections.h"

#include <utility>

#include "auth/connection_infos.h"
#include "core/compatibility.h"
#include "engine/control_names.h"
#include "node/authentication_gate.h"
#include "node/context_impl.h"
#include "node/hypervisor_link.h"
#include "node/node_core.h"
#include "node/peer_dialer.h"
#include "node/peer_events.h"
#include "node/peer_records.h"
#include "node/registration.h"
#include "node/selections.h"

namespace QZ {
namespace {

constexpr char kUnauthorized[] = "Unauthorized User/Tenant";
constexpr std::uint64_t kControlHeader = HeaderWord::Make(false, HeaderType::kControl);

/// What is no JSON reads as an empty object.
JSON::JIStream parse(const Message& text) {
  JSON::JIStream object;
  if (!object.Parse(text)) return {};
  return object;
}

void copyObject(const JSON::JIStream& from, StringView name, JSON::JOStream& to) {
  if (from.Exist(name)) to.Add(name, JSON::JOStream(from.ReadObject(name)));
}

/// Whether `connection` was made for a later selection than the one that `removed` names. A requester
/// numbers its selections in order, so the removal of an earlier link to the same peer, which may come
/// after a new connection that the peer's own hypervisor arranged, is not meant for it.
bool isMadeAfter(const ChannelUid& connection, const ChannelUid& removed) {
  return connection != ChannelUid::undefined && removed != ChannelUid::undefined &&
         connection.GetInitiator() == removed.GetInitiator() &&
         connection.GetCriterionUniqueId() > removed.GetCriterionUniqueId();
}

/// An accepted connection that has not introduced itself, such as a probe of the port.
bool isStranger(const Client& peer) { return peer.IdEquals(kAnonymousClientId); }

}  // namespace

DirectConnections::DirectConnections(NodeCore& core, HypervisorLink& link, const PeerRecords& peers,
                                     Registration& registration, const PeerDialer& dialer,
                                     Selections& selections, PeerEvents& peerEvents, AuthenticationGate& gate)
    : core_(core),
      link_(link),
      peers_(peers),
      registration_(registration),
      dialer_(dialer),
      selections_(selections),
      peerEvents_(peerEvents),
      gate_(gate) {}

void DirectConnections::ConnectToPeer(const JSON::JIStream& order) {
  Engine& engine = core_.GetEngine();
  const ClientId id = link_.ReadPeerId(order);
  if (!hasClientId(order) || clientIdNumber(id) < 0) return;
  // A WebSocket peer that claims the address is not the connection: the peer that we are to dial listens.
  const Client known = peers_.Find(id);
  if (known.IsIdentified() && known.IsVouchedFor() && !isStranger(known)) return;
  const std::shared_ptr<NodePoolImpl> pool = selections_.GetOrCreatePool(order.ReadStringView("pool"));
  if (!pool) return;
  if (order.ReadInt32("type") == ControlName::kCancelledConnectType) return selections_.FailParked(id);

  const Client peer = dialer_.Dial(id, order);
  selections_.AwaitReply(peer, order.ReadObject("replyId"));
  if (!peer.IsIdentified()) return GiveUp(peer, id, {});
  const UniqueName name = UniqueName::From(order);
  peer.SetIdentity(id, name, core_.GetUid());
  DismissImpostorsOf(peer);

  JSON::JOStream introduction;
  if (!AddCredentials(order, peer, introduction))
    return GiveUp(peer, id, JSON::JOStream().Add("reason", kUnauthorized));
  introduction.Add("_", ControlName::kSetPool).Add("pool", core_.GetName());
  name.Serialize(introduction);
  writeClientId(introduction, readClientId(order.ReadObject("name")));
  copyObject(order, "replyId", introduction);

  // The hypervisor may have the selected node dial its requester. `OnNodeConnect` is for the selected one.
  const bool isRequester = isConnectedByUrl(id) || pool->HasPendingSelection();
  if (!isRequester) introduction.Add("noCallback", true);
  if (isRequester && peer.IsWebSocket() && !isConnectedByUrl(id) &&
      core_.GetSettings().canDisconnectFromHypervisor) {
    link_.SetMayReconnect(true);
    introduction.Add("canDisconnect", true);
  }
  engine.QueueOutgoing(peer, kControlHeader, introduction.ToMessage());

  Join(*pool, peer);
  if (!isRequester) peerEvents_.NotifyNodeConnect(peer);
  if (compatAutoDisconnect() && link_.MayReconnect()) {
    registration_.DropLinkIf([this] { return !selections_.HasPendingSelection(); });
  }
}

void DirectConnections::AcceptPeer(const JSON::JIStream& introduction, const Client& peer, Channel& channel) {
  Engine& engine = core_.GetEngine();
  if (!introduction.Exist("id")) return;
  const std::shared_ptr<NodePoolImpl> pool = selections_.GetPoolOfPeer(introduction.ReadStringView("pool"));
  // No node has such a name; it waits in vain for the answer unless the connection ends.
  if (!pool && !core_.IsStopped()) channel.Reject();
  if (!pool) return;
  peers_.GrantClaim(peer, introduction);
  if (!peer.IsNode()) return selections_.ForgetIfIdle(pool);

  const bool hasLeft = !engine.GetClients().Contains(peer);
  const bool isRefused = !hasLeft && !peer.IsWebSocket() && introduction.Exist("onBehalf") &&
                         !gate_.AdmitOnBehalf(peer, introduction.ReadObject("onBehalf"));
  if (isRefused) channel.Reject(ZRTUnicodeString(kUnauthorized));
  if (hasLeft || isRefused) {
    // A stranger's departure tells nothing of the node whose address it claimed.
    if (peer.IsVouchedFor()) selections_.FailParked(peer.GetId());
    RemoveConnection(peer);
    return selections_.ForgetIfIdle(pool);
  }
  if (peer.IsVouchedFor()) DismissImpostorsOf(peer);

  if (peer.IsUnauthenticatedWebSocket()) IdentifyByHost(peer);
  if (introduction.Exist("replyId")) {
    JSON::JOStream reply(introduction.ReadObject("replyId"));
    UniqueName::Serialize(reply, UniqueName::From(introduction).GetChannelUid(), core_.GetUid());
    engine.QueueOutgoing(peer, kControlHeader, reply.Add("_", ControlName::kId).ToMessage());
  }
  Join(*pool, peer);
  if (introduction.ReadBoolean("canDisconnect") && !compatAutoDisconnect() && IsReportable(peer) &&
      !peer.MarkWebAdded()) {
    link_.SendAbout(peer.GetId(), "webAdded");
  }
  if (!peer.IsConnectNotified() && !introduction.ReadBoolean("noCallback") && !link_.IsOwnClient(peer)) {
    peerEvents_.NotifyNodeConnect(peer);
  }
}

void DirectConnections::OnCloseId(const Message& text, const Client& sender) {
  // A peer that never introduced itself, or that is a stranger to us, has no connection that the hypervisor
  // knows of; and no peer has another's closed through us.
  if (!IsReportable(sender)) return;
  if (sender.IsWebAddedAnnounced()) {
    link_.SendAbout(sender.GetId(), "webRemoved");
  } else if (compatRedirectCloseId() && IsOwnConnection(parse(text), sender)) {
    link_.Send(text);
  }
}

void DirectConnections::OnWebAdded(const JSON::JIStream& message) {
  if (compatAutoDisconnect()) return;
  Engine& engine = core_.GetEngine();
  peers_.Find(link_.ReadPeerId(message)).MarkCloseAnnounced();
  if (!link_.MayReconnect()) return;
  registration_.DropLinkIf(
      [&] { return !selections_.HasPendingSelection() && engine.GetClients().AllPeersCloseAnnounced(); });
}

void DirectConnections::OnClientClosed(const Client& peer) {
  if (peer.IsHypervisor()) return OnHypervisorClosed(peer);
  gate_.Forget(peer);
  if (!AwaitsRemovalByHypervisor(peer)) return RemoveConnection(peer);
  // No answer can come any more, and the hypervisor may never learn that just this connection broke.
  core_.GetEngine().CancelPendingAnswers(peer);
}

void DirectConnections::OnClientRemoved(const JSON::JIStream& message) {
  const ClientId id = link_.ReadPeerId(message);
  if (!hasClientId(message) || clientIdNumber(id) < 0) return;
  const Client peer = peers_.Find(id);
  if (message.Exist("uniqueName") &&
      isMadeAfter(peer.GetOriginChannelUid(), UniqueName::From(message).GetChannelUid())) {
    return;
  }
  if (peer.IsIdentified()) RemoveConnection(peer);
  selections_.FailParked(id);
}

void DirectConnections::OnClientRejected(const Message& text) {
  // A peer that was rejected before it was given an address is nobody to the hypervisor.
  const ClientId rejected = readClientId(parse(text));
  if (rejected != kAnonymousClientId && !isConnectedByUrl(rejected)) link_.Send(text);
  // A rejected connection is never reported closed.
  for (const Client& peer : core_.GetEngine().GetClients().GetAll()) {
    if (peer.IsClosed()) OnClientClosed(peer);
  }
}

void DirectConnections::OnConnectionRemoved(const Client& peer) const {
  if (!IsReportable(peer)) return;
  if (peer.IsWebSocket() && core_.GetContext()->IsSocketLink() && !compatAutoDisconnect()) {
    link_.SendAbout(peer.GetId(), "webRemoved", JSON::JOStream().Add("force", true));
  } else if (compatClientClosedIsRemoved()) {
    JSON::JOStream message;
    peer.GetUniqueName(core_.GetUid()).Serialize(message);
    link_.Send(message.Add("_", ControlName::kConnectionRemoved).ToMessage());
  }
}

/// False when the node may not serve the user on whose behalf the connection is made.
bool DirectConnections::AddCredentials(const JSON::JIStream& order, const Client& peer,
                                       JSON::JOStream& introduction) {
  if (peer.IsWebSocket()) {
    if (const auto ticket = gate_.AnswerCredentials(peer, order)) introduction.Add("subMessage", *ticket);
    return true;
  }
  copyObject(order, "onBehalf", introduction);
  return !order.Exist("onBehalf") || gate_.AdmitOnBehalf(peer, order.ReadObject("onBehalf"));
}

void DirectConnections::GiveUp(const Client& peer, ClientId id, JSON::JOStream rejection) {
  if (!isConnectedByUrl(id)) link_.SendAbout(id, "clientRejected", std::move(rejection));
  selections_.FailParked(id);
  RemoveConnection(peer);
}

void DirectConnections::Join(NodePoolImpl& pool, const Client& peer) {
  pool.Enrol(peer);
  if (const auto joined = NodePoolImpl::Of(peer)) joined->OnMemberConnected(peer);
  selections_.ReleaseParked(peer);
}

/// Where nobody has to authenticate, the host through which a peer came still tells its tenant.
void DirectConnections::IdentifyByHost(const Client& peer) {
  std::string host = peer.GetPeerAddress();
  if (!host.empty())
    peer.SetConnectionInfos(std::make_shared<ConnectionInfos>(core_.GetContext(), std::move(host)));
}

void DirectConnections::OnHypervisorClosed(const Client& hypervisor) {
  if (hypervisor != link_.GetClient()) return;  // One that was dropped on purpose.
  if (!link_.MayReconnect() && !compatSurviveHypervisorLoss()) return core_.GetEngine().PostCloseOrStop();

  for (const auto& pool : selections_.GetPools()) pool->FailUnansweredSelections();
  if (link_.MayReconnect()) {
    registration_.DropLinkIf([] { return true; });
  } else {
    core_.GetEngine().RemoveClient(hypervisor);
  }
}

bool DirectConnections::AwaitsRemovalByHypervisor(const Client& peer) const {
  if (!core_.ExpectsHypervisor() || link_.GetClient().IsClosing()) return false;
  // The hypervisor may never learn of a connection that only its peer's claim ties to a node.
  if (!peer.IsVouchedFor() || isConnectedByUrl(peer.GetId()) || NodePoolImpl::Of(peer) == nullptr)
    return false;
  // A WebSocket client may have dropped its link.
  if (peer.IsWebSocket() && !core_.GetContext()->IsSocketLink()) return false;
  return !compatClientClosedIsRemoved();
}

bool DirectConnections::IsReportable(const Client& peer) const {
  return !isStranger(peer) && !isConnectedByUrl(peer.GetId());
}

bool DirectConnections::IsOwnConnection(const JSON::JIStream& closeId, const Client& sender) const {
  const UniqueName name = UniqueName::From(closeId);
  const std::optional<NodeUid> node = sender.GetPeerUid();
  const NodeUid& self = core_.GetUid();
  // As the hypervisor tells its vertices apart, a node is known by its uid: one that another connection
  // also claims cannot be told from an impostor.
  return node && name.GetPeerUid(self) == node && name.GetPeerUid(*node) == self &&
         !peers_.SharesNode(sender);
}

void DirectConnections::DismissImpostorsOf(const Client& vouched) {
  for (const Client& impostor : peers_.FindImpostorsOf(vouched)) RemoveConnection(impostor);
}

void DirectConnections::RemoveConnection(const Client& peer) {
  Engine& engine = core_.GetEngine();
  const std::shared_ptr<NodePoolImpl> pool = NodePoolImpl::Of(peer);
  peer.Close();
  peerEvents_.NotifyNodeDisconnect(peer);
  selections_.DropSelectionsOfClient(peer);
  engine.RemoveClient(peer);
  selections_.ForgetIfIdle(pool);
}

}  // namespace QZ
