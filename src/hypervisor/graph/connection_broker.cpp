/*
 * Sets up and takes down direct connections between nodes. Link has the roles planned, and
 * ConnectOrQueue asks for an endpoint where needed and enters the pair in the status tables of
 * both nodes. The connector gets its order at once if the endpoint is declared, and otherwise from
 * CompletePendingOfKind. Unlinking runs in a fixed order: Sever clears both tables, TellUnlinked
 * informs the nodes, and NotifyReleased comes last. Selections are answered with "id!" messages,
 * and usage is counted when entries are added and sampled when they are removed.
 */
#include "hypervisor/graph/connection_broker.h"

#include <qz/core/clock.h>
#include <qz/engine/status.h>

#include "auth/connection_infos.h"
#include "core/compatibility.h"
#include "engine/engine.h"
#include "hypervisor/graph/connect_orders.h"
#include "hypervisor/graph/connection_plan.h"
#include "hypervisor/graph/node_description.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/select_trace.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

/// Orders to a node without a connection would be lost, and never be repeated.
bool canBeLinked(const GraphNode& node) { return node.IsOffered() && !node.IsLaunching(); }

/// A copy, because the identity may be one that is lent to the client for this request only.
std::shared_ptr<const ConnectionInfos> copyCredentials(const ConnectionPlan& plan) {
  // The identity of the connector comes first, and that of the listener stands in when there is
  // none. With neither, the entry has no credentials and the orders leave them out.
  auto identity = plan.connector->GetClient().GetConnectionInfos();
  if (!identity) identity = plan.listener->GetClient().GetConnectionInfos();
  return identity ? std::make_shared<const ConnectionInfos>(*identity) : nullptr;
}

// Connections without credentials go under the empty tenant, both when the session is counted and
// when its duration is added, so that the two stay together.
std::string_view tenantOf(const PendingConnection& connection) {
  return connection.credentials ? std::string_view(connection.credentials->StdTenantId()) : "";
}

// Successes and refusals share this message; a refusal is told apart by its "status".
JSON::JOStream makeSelectionAnswer(std::string_view pool, const CriterionImpl& criterion) {
  JSON::JOStream answer = makeMessage("id!");
  criterion.Serialize(answer.Add("pool", pool));
  return answer;
}

}  // namespace

void ConnectionBroker::Link(GraphNode& node, GraphNode& peer, std::string_view uniqueName) {
  // Nothing is kept for later: a pair refused here has to be linked by another call.
  if (!canBeLinked(node) || !canBeLinked(peer)) return;
  const TransportRules rules{.allowSharedBuffer = core_.context.OverridesFlagA(),
                             .forceSockets = core_.context.OverridesFlagB()};
  const ConnectionPlan plan = planConnection(node, peer, rules);
  // Sent before ConnectOrQueue, so that the other hypervisor hears of the peer before it gets
  // messages about the connection itself.
  if (plan.introduce) node.Send(makeIntroduction(node, peer, uniqueName, core_.settings));
  ConnectOrQueue(plan, uniqueName);
}

void ConnectionBroker::ConnectOrQueue(const ConnectionPlan& plan, std::string_view uniqueName) {
  GraphNode& listener = *plan.listener;
  GraphNode& connector = *plan.connector;
  // A pair has one entry: linking the same two again, under whatever name or kind, changes nothing
  // and sends no second order.
  if (listener.ConnectionStatus().Find(connector)) return;

  // The hypervisor of a distant listener has to learn of every connector.
  NodeListeners::Progress& progress = listener.Listeners()[plan.kind];
  // With a local listener and connectors a and b, a causes the listen request and b only joins the
  // wait; both get their orders when the endpoint is declared. A connector c that comes later
  // finds it declared and gets its order at once.
  if (listener.IsDistant() || (!progress.requested && !progress.declared))
    SendListenRequest(listener, connector, plan.kind, uniqueName);
  progress.requested = true;

  PendingConnection connection{.peer = &connector,
                               .credentials = copyCredentials(plan),
                               .kind = plan.kind,
                               .waiting = !progress.declared,
                               .uniqueName = std::string(uniqueName)};
  if (progress.declared) connector.Send(makeConnectOrder(listener, connection, core_.settings));
  // A node linked to itself needs one entry only. It does not pass through AddPending, so it is
  // not counted as a session.
  if (&listener == &connector) return listener.ConnectionStatus().Add(std::move(connection));

  AddPending(listener, connection);
  connection.peer = &listener;
  // Only the entry of the listener may wait. If this one did, a declaration of the same kind by
  // the connector would send the listener an order to connect back.
  connection.waiting = false;
  AddPending(connector, std::move(connection));
}

void ConnectionBroker::SendListenRequest(const GraphNode& listener, const GraphNode& connector,
                                         ConnectionKind kind, std::string_view uniqueName) {
  JSON::JOStream request = makeListenRequest(listener, connector, kind, core_.settings);
  // The name goes to another hypervisor only; a local listener can serve several connectors
  // through one endpoint, so no single name would fit its request.
  if (listener.IsDistant()) request.Add("uniqueName", uniqueName);
  listener.Send(request);
}

void ConnectionBroker::CompletePendingOfKind(GraphNode& listener, ConnectionKind kind) {
  // Nobody has waited since the first declaration; a distant node's is repeated for every connector.
  if (std::exchange(listener.Listeners()[kind].declared, true)) return;
  for (PendingConnection& connection : listener.ConnectionStatus()) {
    // Entries of other kinds go on waiting for their own declaration. Those in which this node is
    // the connector were added with waiting off, so they are passed over too.
    if (connection.kind != kind || !connection.waiting) continue;
    connection.waiting = false;
    connection.peer->Send(makeConnectOrder(listener, connection, core_.settings));
  }
}

void ConnectionBroker::AddPending(GraphNode& owner, PendingConnection connection) {
  UsageStatistics& usage = core_.settings.usage;
  const GraphNode& peer = *connection.peer;
  // An entry counts for its peer. A link of two local nodes therefore counts a session for each of
  // them whose pool has usage enabled, and a link with a distant node counts for the local one
  // only. RemovePending takes a positive requestTime as the mark of a counted entry.
  if (!peer.IsDistant() && usage.IsEnabled(peer.GetPool())) {
    connection.requestTime = getCurrentTime();
    usage.CountSession(peer.GetPool(), tenantOf(connection));
  }
  owner.ConnectionStatus().Add(std::move(connection));
}

void ConnectionBroker::RemovePending(GraphNode& owner, const GraphNode& peer) {
  const std::optional<PendingConnection> connection = owner.ConnectionStatus().Remove(peer);
  // An entry that is already gone or was never counted adds no sample. One requested at 100 and
  // removed at 160 adds 60.
  if (!connection || connection->requestTime <= 0) return;
  core_.settings.usage.AddSample(peer.GetPool(), tenantOf(*connection),
                                 getCurrentTime() - connection->requestTime);
}

void ConnectionBroker::SendIdQuery(const GraphNode& chosen, std::string_view uniqueName) {
  core_.engine.QueueOutgoing(chosen.GetClient(), HeaderWord::Make(false, HeaderType::kControl),
                             makeMessage("id?").Add("uniqueName", uniqueName).ToMessage());
}

void ConnectionBroker::SendIdForSelection(const GraphNode& requester, GraphNode& chosen,
                                          const CriterionImpl& criterion, bool countUse, SelectTrace* trace) {
  JSON::JOStream answer = makeSelectionAnswer(chosen.GetPool(), criterion);
  writeClientId(answer.Add("uniqueName", requester.MakeUniqueName(criterion, &chosen)), chosen.GetId());
  requester.Send(answer);

  // The use is recorded under the id of the requester; nodes of reserved pools are left out.
  if (countUse && !isReservedPool(chosen.GetPool())) chosen.AddUse(requester.GetId());
  if (trace) {
    trace->InfoResolved(chosen.GetIdentity().hostname + ':' + std::to_string(chosen.GetHypervisorPort()),
                        clientIdNumber(chosen.GetId()));
  }
}

void ConnectionBroker::SendIdRefused(const GraphNode& requester, std::string_view pool,
                                     const CriterionImpl& criterion) {
  JSON::JOStream refusal = makeSelectionAnswer(pool, criterion);
  refusal.Add("status", static_cast<int32_t>(Status::kClosed));
  // The refusal of a distant requester goes to its hypervisor, which needs the id to tell which
  // node is meant.
  if (requester.IsDistant()) writeClientId(refusal, requester.GetId());
  requester.Send(refusal);
}

bool ConnectionBroker::AnswerIdFromClientRecord(const GraphNode& requester, std::string_view pool,
                                                const CriterionImpl& criterion, SelectTrace* trace) {
  for (const auto& [id, record] : requester.GetClientRecords()) {
    // Only the pool is compared, and the first record that fits is taken; the criterion is merely
    // echoed. The answer rests on the record alone, because the vertex of the client may be gone,
    // and no use is counted.
    if (record.pool != pool) continue;
    JSON::JOStream answer = makeSelectionAnswer(pool, criterion);
    writeClientId(answer, id);
    requester.Send(answer);
    if (trace) {
      trace->Accepted(record.name);
      trace->InfoResolved(record.name, clientIdNumber(id));
    }
    return true;
  }
  return false;
}

void ConnectionBroker::SendConnectWith(GraphNode& node) {
  for (const ConnectWithRequest& request : node.TakeConnectWith()) {
    JSON::JOStream message = makeMessage("connectWith");
    request.criterion.Serialize(message.Add("pool", node.GetPool()));
    writeDistant(node, core_.ownAddress.hostname, message);
    writeIdAtHome(request.requester, message);
    // The identity is JSON text already, so it is inserted raw and not as a string.
    if (!request.onBehalf.empty()) message.AddRawObject("onBehalf", request.onBehalf);

    // A hypervisor part of 0 marks a requester of our own, and the message is posted to this
    // process. Any other value is turned into an address, and that into the node to send through.
    if (const uint32_t home = clientIdHypervisor(request.requester); home == 0) {
      core_.Post(message);
    } else {
      core_.Send(grid_.FindNodeId(grid_.AddressById(home)), message);
    }
  }
}

void ConnectionBroker::AttachWebClient(GraphNode& node, GraphNode& web) {
  // The session goes on in the client record, so it is not counted as ended here.
  node.ConnectionStatus().Remove(web);
  web.ConnectionStatus().Remove(node);
  node.KeepAsClientRecord(web);

  JSON::JOStream notice = makeMessage("webAdded");
  // A local web client needs only the id of the node. For a distant one the notice describes the
  // node and names the client by the id that it has at home.
  if (web.IsDistant()) {
    writeDistant(node, core_.ownAddress.hostname, notice);
    writeIdAtHome(web.GetId(), notice);
  } else {
    writeClientId(notice, node.GetId());
  }
  web.Send(notice);
}

std::string ConnectionBroker::Sever(GraphNode& first, GraphNode& second) {
  const PendingConnection* link = first.ConnectionStatus().Find(second);
  // Copied before the removals, because the link points into the table that they change. Only the
  // table of the first node is asked, and without an entry the name is empty.
  std::string linkName = link ? link->uniqueName : std::string();
  RemovePending(first, second);
  RemovePending(second, first);
  first.RemoveConnection(second.GetId(), /*force=*/true);
  second.RemoveConnection(first.GetId(), /*force=*/true);
  return linkName;
}

void ConnectionBroker::TellUnlinked(const GraphNode& node, const GraphNode& peer, std::string_view linkName) {
  if (node.IsDistant()) return;
  // Has to follow Sever: as long as the entry with the peer is in the table, the node does not
  // count as orphaned.
  PostOrphanRemoval(node);
  // A web client gets the notice alone.
  if (!node.IsWeb()) node.Send(makeDropOrder(node, peer));
  JSON::JOStream notice = makeMessage("clientRemoved");
  writeClientId(notice, peer.GetId());
  // The node may already have a new connection with the same peer, which the peer's hypervisor arranged;
  // the name tells it which one goes.
  if (!linkName.empty()) notice.Add("uniqueName", linkName);
  node.Send(notice);
}

void ConnectionBroker::Unlink(GraphNode& first, GraphNode& second, bool reduced,
                              std::string_view requestName) {
  if (&first == &second) return;
  std::string linkName = Sever(first, second);
  // The name from the table wins; that of the request serves when the pair had no entry or one
  // without a name.
  if (linkName.empty()) linkName = requestName;
  TellUnlinked(first, second, linkName);
  TellUnlinked(second, first, linkName);
  // Last, because a recheck may link the same two again for another request.
  graph_.NotifyReleased(first, reduced);
  graph_.NotifyReleased(second, reduced);
}

void ConnectionBroker::UnlinkAll(GraphNode& leaving) {
  // Goes first and silently, or the loop would take the leaving node for its own peer and tell it
  // of its own removal.
  leaving.ConnectionStatus().Remove(leaving);
  while (!leaving.ConnectionStatus().Empty()) {
    // The first entry is fetched anew in each round, because Sever removes it and a recheck may
    // change tables, so that a kept iterator could be stale. Only the peers are told and
    // rechecked, not the leaving node.
    GraphNode& peer = *leaving.ConnectionStatus().begin()->peer;
    const std::string linkName = Sever(peer, leaving);
    TellUnlinked(peer, leaving, linkName);
    graph_.NotifyReleased(peer);
  }
}

// Unlike Unlink, sends the nodes no message and does not report them as released; only the check
// for orphans remains.
void ConnectionBroker::DropConnection(GraphNode& first, GraphNode& second) {
  if (&first == &second) return;
  Sever(first, second);
  PostOrphanRemoval(first);
  PostOrphanRemoval(second);
}

void ConnectionBroker::PostOrphanRemoval(const GraphNode& node) {
  const bool orphaned = !node.IsDistant() && node.GetClient().IsClosing() && node.ConnectionStatus().Empty();
  if (!orphaned || !compatRemoveOrphanGraphNodes()) return;
  // The removal is posted as a message and not done in place, since callers such as TellUnlinked
  // go on using the node after this call.
  JSON::JOStream removal = makeMessage("clientRemoved");
  UniqueName::Serialize(removal, node.GetClient().GetChannelUid(), std::nullopt);
  core_.Post(removal);
}

}  // namespace QZ
