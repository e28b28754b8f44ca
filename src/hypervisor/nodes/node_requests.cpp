/*
 * Handles the small JSON requests by which nodes get linked to each other, show that they are
 * ready, register as balancers or ask about distant pools. AddRoutes binds message names to
 * handlers; a handler typically looks the named nodes up in the graph, checks them and passes the
 * work to the broker or the scheduler. Only "unserializeId" may need a round trip to another
 * hypervisor: ResolveResults then carries the request until FinishUnserializeId completes it. An
 * introduction that names an unknown node is dropped silently, whereas an "unserializeId" that
 * finds no usable node is answered with a refusal.
 */
#include "hypervisor/nodes/node_requests.h"

#include <tuple>

#include <qz/core/json/jistream.h>
#include <qz/engine/results.h>
#include <qz/node/multiplexer.h>

#include "core/compatibility.h"
#include "engine/engine.h"
#include "hypervisor/graph/connection_broker.h"
#include "hypervisor/graph/on_behalf_scope.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {

/// Turns another hypervisor's number for a third into our own, then completes the "unserializeId".
class NodeRequests::ResolveResults final : public Results {
 public:
  ResolveResults(NodeRequests& owner, Client client, JSON::JIStream request)
      : Results(owner.parts_.core.engine),
        owner_(owner),
        client_(std::move(client)),
        request_(std::move(request)) {}

  // Completing the request here rather than in OnText means that it is completed once, with or
  // without a usable answer; without one, the id is still kUnknownId. Nothing is completed after
  // the engine has stopped.
  ~ResolveResults() override {
    if (!owner_.parts_.core.engine.IsStopped()) owner_.FinishUnserializeId(client_, request_, hypervisorId_);
  }

  ResultCode OnText(const StringView& answer, Channel&) override {
    // Text that does not parse leaves the id as it was, so the request ends as if no answer had
    // come.
    if (JSON::JIStream address; address.ParseView(answer)) {
      hypervisorId_ =
          owner_.parts_.grid.IdByHostAndPort(address.ReadStringView("ip"), address.ReadUint32("port"));
    }
    return kOk;
  }

 private:
  // Must outlive this object, since the destructor reads it even when the engine has stopped.
  NodeRequests& owner_;
  const Client client_;
  // Held by value because HandleUnserializeId may have returned long before the destructor reads
  // it.
  const JSON::JIStream request_;
  uint32_t hypervisorId_ = HypervisorGrid::kUnknownId;
};

void NodeRequests::AddRoutes(MessageRouter& router) {
  // Two handlers share "id!": the one registered with "status" treats the message as a refusal,
  // the other as an introduction.
  router.AddWhenPresent("id!", "status", std::bind_front(&NodeRequests::HandleRelayedRefusal, this));
  router.AddForNodes("id!", this, &NodeRequests::HandleIntroduction);
  router.AddForNodes("webAdded", this, &NodeRequests::HandleWebAdded);
  router.AddForNodes("webRemoved", this, &NodeRequests::HandleWebRemoved);
  router.AddForNodes("pong", this, &NodeRequests::HandlePong);
  router.AddForNodes("connect?", this, &NodeRequests::HandleBalancer);
  router.AddForNodes("isPoolDistant", this, &NodeRequests::HandleIsPoolDistant);
  router.AddForNodes("unserializeId", this, &NodeRequests::HandleUnserializeId);
}

void NodeRequests::HandleRelayedRefusal(const IncomingMessage& message) {
  const JSON::JIStream& json = message.json;
  // The 0 stands where FinishUnserializeId puts the number of a hypervisor.
  GraphNode* requester = parts_.graph.FindNodeById(makeClientId(0, json.ReadInt32("id")));
  if (!requester) return;
  parts_.scheduler.RefusePending(*requester, json.ReadStringView("pool"), CriterionImpl::UnSerialize(json),
                                 "disconnected");
}

void NodeRequests::HandleWebAdded(GraphNode& node, const IncomingMessage& message) {
  if (compatAutoDisconnect()) return;
  GraphNode* web = parts_.graph.FindNodeById(readClientId(message.json));
  if (!web || web == &node) return;
  // The answer lets a client drop its link with us. Nobody may talk a process into that, nor a node any peer
  // but one that it was given: a worker reports what its peers claim to be.
  if (!web->HasNoProcess() || !node.ConnectionStatus().Find(*web)) return;
  parts_.broker.AttachWebClient(node, *web);
}

void NodeRequests::HandleWebRemoved(GraphNode& node, const IncomingMessage& message) {
  if (compatAutoDisconnect()) return;
  // The record goes first, so that NotifyReleased works on a node that no longer has this client.
  node.RemoveClientRecord(readClientId(message.json), message.json.ReadBoolean("force"));
  parts_.graph.NotifyReleased(node, message.json.ReadBoolean("reduced"));
}

void NodeRequests::HandlePong(GraphNode& node, const IncomingMessage&) {
  // The node must be ready before the scheduler checks whether it can dispatch to it.
  node.SetReady();
  parts_.scheduler.CheckDispatch(node);
}

void NodeRequests::HandleBalancer(GraphNode& node, const IncomingMessage& message) {
  const std::string_view pool = message.json.ReadStringView("pool");
  // Without a true "balancer" member, or when the pool refuses this WebSocket node, the request is
  // ignored and the sender gets no answer from here.
  if (!message.json.ReadBoolean("balancer") || parts_.pools.RefusesWebSocket(pool, node)) return;
  parts_.scheduler.AddBalancerPool(node, pool);
}

void NodeRequests::HandleIntroduction(GraphNode& node, const IncomingMessage& message) {
  // By default the sender is the requester and "id" names the target. Under
  // compatIdsWithSelected() the unique name replaces both, so the sender may turn out to be either
  // of them, or neither.
  GraphNode* requester = &node;
  GraphNode* target = parts_.graph.FindNodeById(makeClientId(0, message.json.ReadInt32("id")));
  if (compatIdsWithSelected())
    std::tie(requester, target) = parts_.graph.FindNodePair(UniqueName::From(message.json));
  if (!requester || !target) return;
  // A confirmation must not link the two when the selection may be over: after its close, or for a distant
  // requester, whose hypervisor may yet decline the node and has the link made itself when it accepts.
  const bool confirms =
      compatIdsWithSelected() && &node == target && !node.IsDistant() && target != requester;
  if (confirms && (requester->IsDistant() || !target->GetConnections().contains(requester->GetId()))) return;

  if (message.sender.IsWebSocket()) {
    // The node at the other end from the sender. It stays null when the sender is neither of the
    // two, which keeps a WebSocket node from linking two others.
    const GraphNode* other = &node == requester ? target : &node == target ? requester : nullptr;
    if (!other || parts_.pools.RefusesWebSocket(other->GetPool(), node)) return;
    // A node that is still launching is not introduced, so it must keep its time-out too.
    if (other->IsLaunching()) return;
  }

  // Must stay in scope until the end of the method, so that it covers the call to Link.
  const OnBehalfScope onBehalf(requester->GetClient(), message.json);
  if (target != requester) target->CancelIdleTimeout();
  parts_.broker.Link(*requester, *target, message.json.ReadStringView("uniqueName"));
}

void NodeRequests::HandleIsPoolDistant(GraphNode&, const IncomingMessage& message) {
  const std::string_view pool = message.json.ReadStringView("pool");
  const auto& distantPools = parts_.core.settings.distantPools;
  const auto found = distantPools.find(pool);
  JSON::JOStream answer = makeMessage("isPoolDistant!");
  // The answer is 1 or 0, and "url" is added only with a 1, so a reader must look at "answer"
  // first.
  answer.Add("pool", pool).Add("answer", found != distantPools.end() ? 1 : 0);
  if (found != distantPools.end()) answer.Add("url", found->second);
  message.Answer(answer);
}

/// The id holds the number that the issuing hypervisor has for the node's hypervisor.
void NodeRequests::HandleUnserializeId(GraphNode&, const IncomingMessage& message) {
  const JSON::JIStream& json = message.json;
  const int32_t theirNumber = json.ReadInt32("hypervisorId");
  const std::optional<GridPeer> issuer =
      parts_.grid.FindPeerByUuid(NodeUid::FromText(json.ReadStringView("uuid")));
  // An unknown issuer still goes through FinishUnserializeId, which can send the requester a
  // refusal instead of leaving it waiting.
  if (!issuer) return FinishUnserializeId(message.sender, json, HypervisorGrid::kUnknownId);
  // We issued the id ourselves, so the number is already ours and needs no translation. The cast
  // keeps the bits: -1 becomes 4294967295.
  if (issuer->address == parts_.core.ownAddress)
    return FinishUnserializeId(message.sender, json, static_cast<uint32_t>(theirNumber));

  // Numbers differ between hypervisors, so the issuer is asked for the address behind its own. If
  // its number 3 has the address that our grid lists as 5, an "id" of 12 is looked up as node 12
  // of hypervisor 5.
  Multiplexer multiplexer(new ResolveResults(*this, message.sender, json));
  parts_.grid.SendToPeer(*issuer, multiplexer,
                         makeMessage("resolveHypervisor").Add("hypervisorId", theirNumber));
}

void NodeRequests::FinishUnserializeId(const Client& client, const JSON::JIStream& request,
                                       uint32_t hypervisorId) {
  // Looked up again by client, because the requester may have gone while the issuer was being
  // asked; then there is nobody left to answer.
  GraphNode* requester = parts_.graph.FindNodeByClient(client);
  if (!requester) return;
  const CriterionImpl criterion = CriterionImpl::UnSerialize(request);
  GraphNode* node = parts_.graph.FindNodeById(makeClientId(hypervisorId, request.ReadInt32("id")));
  // Unknown, no longer offered, still launching and closed to this WebSocket requester all end in
  // the same refusal, which does not tell the requester which of them applied.
  if (!node || !node->IsOffered() || node->IsLaunching() ||
      parts_.pools.RefusesWebSocket(node->GetPool(), *requester)) {
    return parts_.broker.SendIdRefused(*requester, request.ReadStringView("pool"), criterion);
  }
  // A node that is about to be used must not be stopped as idle. A requester that resolved its own
  // id keeps its timer.
  if (node != requester) node->CancelIdleTimeout();
  parts_.broker.Link(*node, *requester, requester->MakeUniqueName(criterion, node));
  parts_.broker.SendIdForSelection(*requester, *node, criterion, /*countUse=*/true, nullptr);
}

}  // namespace QZ
