#include "hypervisor/nodes/link_requests.h"

#include <tuple>

#include <qz/core/json/jistream.h>

#include "core/compatibility.h"
#include "hypervisor/error_reporter.h"
#include "hypervisor/graph/connection_broker.h"
#include "hypervisor/graph/node_description.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "log/forwarders.h"

namespace QZ {
namespace {

/// Whether `lost` can be the connection that links the two now. The report of one that was closed in good
/// order may come when they have been given to each other again.
bool isPresentLink(const GraphNode& first, const GraphNode& second, const ChannelUid& lost) {
  const PendingConnection* link = first.ConnectionStatus().Find(second);
  if (!link) return false;
  const ChannelUid present =
      UniqueName::From(JSON::JIStream(JSON::JOStream().Add("uniqueName", link->uniqueName))).GetChannelUid();
  // A requester names a connection after the last selection that it served, and numbers those in order.
  return lost.GetInitiator() != present.GetInitiator() ||
         lost.GetCriterionUniqueId() >= present.GetCriterionUniqueId();
}

}  // namespace

void LinkRequests::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kAnyone, "clientRejected", this, &LinkRequests::HandleClientRejected);
  router.Add(Senders::kAnyone, "closeId", this, &LinkRequests::HandleCloseId);
  if (compatRemoveConnection())
    router.Add(Senders::kAnyone, "connectionRemoved", this, &LinkRequests::HandleConnectionRemoved);
}

/// Has the hypervisor of the distant node `to` apply the message there, as one that `from` has sent.
void LinkRequests::Forward(JSON::JOStream message, const GraphNode& from, const GraphNode& to) const {
  writeIdAtHome(to.GetId(), message);
  writeDistant(from, parts_.core.ownAddress.hostname, message);
  to.Send(message);
}

void LinkRequests::HandleClientRejected(const IncomingMessage& message) {
  if (GraphNode* node = parts_.router.FindSenderNode(message)) RejectPeer(*node, message.json);
}

void LinkRequests::RejectPeer(GraphNode& node, const JSON::JIStream& rejection) {
  const ClientId peerId = readClientId(rejection);
  GraphNode* peer = parts_.graph.FindNodeById(peerId);
  if (!peer) return node.RemoveClientRecord(peerId, /*force=*/true);

  // Before the unlinking, whose rechecks may arrange a new link between the two.
  if (peer->IsDistant() && !node.IsDistant())
    Forward(JSON::JOStream(rejection).Add("_", "clientRejected"), node, *peer);
  parts_.broker.Unlink(*peer, node, false, rejection.ReadStringView("uniqueName"));

  // Either node may be one that a stranger declared, with a pool name of its choice, and the reason is the
  // rejecting node's text: all three are quoted, as a stranger's own errors are.
  if (rejection.Exist("reason") && !rejection.Exist("distant")) {
    parts_.core.errors.PublishError(
        "A node " + ErrorReporter::QuoteStranger(node.GetPool()) + " has rejected a node " +
        ErrorReporter::QuoteStranger(peer->GetPool()) +
        " because of: " + ErrorReporter::QuoteStranger(rejection.ReadStringView("reason")));
  }
}

void LinkRequests::HandleCloseId(const IncomingMessage& message) {
  GraphNode* const speaker = parts_.router.FindSenderNode(message);
  GraphNode* requester = speaker;
  GraphNode* target = parts_.graph.FindNodeById(readClientId(message.json));
  if (compatRedirectCloseId() && message.json.Exist("uniqueName")) {
    std::tie(requester, target) = parts_.graph.FindNodePair(UniqueName::From(message.json));
    // A stranger may close only a connection of its own.
    if (message.sender.IsWebSocket() && (!speaker || (speaker != requester && speaker != target))) return;
  }
  if (!requester) return;

  const CriterionImpl criterion = CriterionImpl::UnSerialize(message.json);
  if (!target) return WithdrawRequest(*requester, criterion, message.json);
  GiveBack(*requester, *target, criterion, message.json);
  if (!requester->IsDistant()) parts_.broker.SendIdRefused(*requester, target->GetPool(), criterion);
}

/// The requester has not been told of any node yet, though one that is launching may be reserved for it.
void LinkRequests::WithdrawRequest(GraphNode& requester, const CriterionImpl& criterion,
                                   const JSON::JIStream& request) {
  for (GraphNode* reserved : parts_.graph.NodesHeldBy(requester.GetId())) {
    if (!reserved->RemoveConnectWith(requester.GetId(), criterion)) continue;
    parts_.scheduler.RefusePending(requester, reserved->GetPool(), criterion, "disconnected");
    return GiveBack(requester, *reserved, criterion, request);
  }
  if (!request.Exist("pool")) return;
  const std::string_view pool = request.ReadStringView("pool");
  Log::qzCloseIdResolved_v1(pool, requester.MakeUniqueName(criterion), true);
  parts_.scheduler.RefusePending(requester, pool, criterion, "disconnected");
}

void LinkRequests::GiveBack(GraphNode& requester, GraphNode& target, const CriterionImpl& criterion,
                            const JSON::JIStream& request) {
  const std::string uniqueName = requester.MakeUniqueName(criterion);
  if (target.IsDistant()) {
    Log::qzCloseIdForward_v1(target.GetPool(), uniqueName);
    if (!requester.IsDistant()) Forward(JSON::JOStream(request), requester, target);
    return;
  }

  const bool closed = target.ReleaseClient(requester.GetId());
  Log::qzCloseIdResolved_v1(target.GetPool(), uniqueName, closed);
  if (!closed) return;
  if (requester.IsDistant()) Forward(JSON::JOStream(request).Add("_", "clientRejected"), target, requester);
  parts_.broker.Unlink(target, requester, request.ReadBoolean("reduced"),
                       request.ReadStringView("uniqueName"));
}

void LinkRequests::HandleConnectionRemoved(const IncomingMessage& message) {
  const UniqueName name = UniqueName::From(message.json);
  const auto [first, second] = parts_.graph.FindNodePair(name);
  if (!first || !second) return;
  const bool relayed = message.sender.IsHypervisor();
  const GraphNode* sender = parts_.graph.FindNodeByClient(message.sender);
  if (!relayed && sender != first && sender != second) return;

  if (isPresentLink(*first, *second, name.GetChannelUid())) parts_.broker.DropConnection(*first, *second);
  if (!relayed) parts_.grid.SendToAll(JSON::JOStream(message.json));
}

}  // namespace QZ
