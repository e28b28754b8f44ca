/*
 * Turns declarations into vertices of the graph and undoes all of it when a connection goes.
 * HandleCreateNode admits, numbers and names the client, then answers "setId" and creates the
 * vertex, unless credentials are still awaited: then the declaration rests in deferred_ until
 * CompleteDeclaration. A vertex whose client the gate holds exists but is not put into service
 * before OnAuthenticated. Removal runs through RemoveClient for a connection and RemoveGraphEntry
 * for a vertex. The counts of pools and grid are raised and lowered at different points of these
 * paths, so a new exit has to keep them in balance.
 */
#include "hypervisor/nodes/node_lifecycle.h"

#include <fmt/format.h>

#include <qz/engine/stop_options.h>

#include "auth/connection_infos.h"
#include "core/compatibility.h"
#include "core/json/optional_members.h"
#include "engine/control_names.h"
#include "engine/engine.h"
#include "hypervisor/gate/connection_gate.h"
#include "hypervisor/graph/connection_broker.h"
#include "hypervisor/graph/node_description.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hosted_stores.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/monitoring.h"
#include "hypervisor/nodes/listen_declarations.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/forwarders.h"
#include "transport/stranger_bounds.h"

namespace QZ {

void NodeLifecycle::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kAnyone, "createNode",
             [this](const IncomingMessage& message) { HandleCreateNode(message); });
  router.Add(Senders::kAnyone, "clientRemoved", this, &NodeLifecycle::HandleClientRemoved);
  router.Add(Senders::kAnyone, "clientClosed", this, &NodeLifecycle::HandleClientClosed);
  router.Add(Senders::kPeer, "setDistantNodeIdentifier", this,
             &NodeLifecycle::HandleSetDistantNodeIdentifier);
}

// Declarations.

bool NodeLifecycle::HandleCreateNode(const IncomingMessage& message) {
  const Client& client = message.sender;
  // A connection that has been removed already will never be heard of again, so its vertex would stay.
  const bool removed = client.IsClosing() && !parts_.core.engine.GetClients().Contains(client);
  // One connection declares one node. A second "createNode" is ignored while the first has a
  // vertex or still waits in deferred_, or it would be numbered and counted twice.
  if (removed || !client.IsNode() || parts_.graph.FindNodeByClient(client) || deferred_.contains(client)) {
    return false;
  }

  // A copy, so that the pid can be taken out. Everything below must read this copy and not
  // message.json.
  JSON::JIStream declaration = message.json;
  // Having a process would lift the restrictions on WebSocket clients.
  if (client.IsWebSocket()) declaration.Delete("pid");
  // Stands before Admit, so that a stranger who is refused here has used up no id and no place in
  // the pool's count.
  if (!client.IsVouchedFor() && !AdmitStranger(message, declaration)) return false;

  const std::optional<Admission> admission = Admit(client, declaration);
  if (!admission) {
    RemoveClient(client);
    return false;
  }
  // The id has to be set before WriteSetId, which writes the client's id into the answer.
  NameClient(client, admission->id, declaration);

  JSON::JOStream answer = WriteSetId(client, declaration);
  if (!parts_.gate.RequestCredentials(answer, client, declaration.ReadStringView("pool"), declaration)) {
    // The client is numbered by now, and its pool counted, but there is no vertex. This entry is
    // what lets AbandonDeclaration lower the count again if the client leaves.
    deferred_[client] = declaration;
    return false;
  }
  // Sent before the vertex is created, because that step may already send the node a request to
  // listen.
  message.Answer(answer);
  CreateLocalNode(client, declaration, admission->claimed);
  return true;
}

bool NodeLifecycle::CompleteDeclaration(const Client& client, const JSON::JOStream& credentials) {
  const auto deferred = deferred_.find(client);
  if (deferred == deferred_.end()) return false;
  const JSON::JIStream declaration = deferred->second;
  // Another node may have taken the identifier during the wait. The entry must still be in
  // deferred_ at this point, because RemoveClient uses it to lower the pool's count.
  if (RefuseTakenIdentifier(declaration.ReadStringView("pool"), declaration.ReadStringView("identifier"))) {
    RemoveClient(client);
    return false;
  }
  // `declaration` is a copy of its own, so it outlives the entry erased here.
  deferred_.erase(deferred);
  parts_.core.Send(client, WriteSetId(client, declaration).Add("credentials", credentials));
  // From here on the vertex stands for the pool's count, which was raised on admission and is not
  // raised again.
  CreateLocalNode(client, declaration, nullptr);
  return true;
}

/// The declaration of a stranger counts among what strangers hold from now on, unless it is too large for
/// them, when it is refused with an answer that says why. The connection stays, without a vertex, so that the
/// answer reaches it; it may declare again.
bool NodeLifecycle::AdmitStranger(const IncomingMessage& message, const JSON::JIStream& declaration) {
  const bool configured = parts_.core.settings.HasPool(declaration.ReadStringView("pool"));
  std::string refusal = findOverlongMember(declaration, configured);
  if (refusal.empty()) {
    using namespace StrangerBounds;
    // Charged by the size of the message text as it was received, and only if no member was found
    // too long.
    refusal = strangers_.Admit(message.sender,
                               kDeclarationOverheadBytes + kDeclarationTextWeight * message.text.size());
  }
  if (refusal.empty()) return true;
  RefuseDeclaration(message, refusal);
  return false;
}

void NodeLifecycle::RefuseDeclaration(const IncomingMessage& message, const std::string& reason) {
  const std::string report = "The hypervisor refuses the node declared through a WebSocket port: " + reason;
  parts_.core.errors.PublishError(report);
  message.Answer(makeMessage(ControlName::kDeclarationRefused).Add("error", report));
}

std::optional<NodeLifecycle::Admission> NodeLifecycle::Admit(const Client& client,
                                                             const JSON::JIStream& declaration) {
  const std::string_view pool = declaration.ReadStringView("pool");
  const std::string_view identifier = declaration.ReadStringView("identifier");
  // No value means that HandleCreateNode drops the connection. This is tested before anything is
  // counted or numbered.
  if (!MayDeclare(client, pool)) return std::nullopt;

  if (declaration.Exist("index")) {
    // An index names a vertex of this hypervisor, whose number is 0 here: index 12 looks up the id
    // (0, 12).
    GraphNode* named = parts_.graph.FindNodeById(makeClientId(0, declaration.ReadInt32("index")));
    if (!named || named->IsStopping()) return std::nullopt;
    // It has missed the order to stop, and would keep a stop that waits for its process from ever ending.
    if (StopOptions(parts_.core.runState.stopFlags).WaitProcesses()) return std::nullopt;
    // Any other claim is an ordinary declaration: every node of a launched process sends the same index.
    // What we launch comes by socket, so a WebSocket peer is never the node that is expected.
    if (named->IsLaunching() && named->GetPool() == pool && !client.IsWebSocket())
      return Claim(*named, client, identifier);
  }

  // Reached without an index, and also with one whose vertex is already connected, is in another
  // pool or was claimed through a WebSocket. All of these need an identifier that is free.
  if (RefuseTakenIdentifier(pool, identifier)) return std::nullopt;
  // A claim has returned above and does not raise the count. A pool without a resource is not
  // counted at all.
  if (PoolResource* resource = parts_.pools.FindPoolResource(pool)) resource->IncrementNodeCount();
  return Admission{NextClientId()};
}

bool NodeLifecycle::MayDeclare(const Client& client, std::string_view pool) const {
  // Once a stop has begun, no peer can declare a node, whatever its transport.
  if (pool.empty() || parts_.core.runState.stopSeed != 0) return false;
  if (!client.IsWebSocket()) return true;
  // The nodes of these pools are believed, or shown everybody's traffic.
  const bool privileged = pool == kMonitorPool || pool == kSimulationPool || isElasticScalabilityPool(pool);
  // WebSocket clients never get into the authentication pool. The privileged pools are closed to
  // them only if authentication is configured: a monitoring page is accepted without it and
  // refused with it.
  return pool != kAuthenticationPool && !(privileged && parts_.core.settings.HasAuthentication());
}

std::optional<NodeLifecycle::Admission> NodeLifecycle::Claim(GraphNode& launched, const Client& client,
                                                             std::string_view identifier) {
  const std::string& expected = launched.GetIdentifier();
  // The claimed vertex keeps the id it was launched with, so no new one is drawn.
  if (identifier == expected) return Admission{launched.GetId(), &launched};

  // A node that was launched as a spare has been given its identifier since.
  const PoolResource* resource = parts_.pools.FindPoolResource(launched.GetPool());
  const bool keepsSpares =
      parts_.core.settings.processServices || (resource && resource->settings.minNumberOfAvailableNodes != 0);
  // If the vertex expects "a" and the node declares no identifier, the node is told to call itself
  // "a" and is accepted. A node that declares "b" is a mismatch even in a pool that keeps spares.
  if (identifier.empty() && keepsSpares) {
    parts_.core.Send(client, makeMessage("setIdentifier").Add("identifier", expected));
    return Admission{launched.GetId(), &launched};
  }

  // Reported before the removal, because `expected` refers to a string inside the launched vertex.
  // Both sides go: the vertex here, and the declaring connection when the caller sees that there
  // is no admission.
  parts_.core.errors.PublishError(
      fmt::format("Identifier mismatch: expected '{}' got '{}'", expected, identifier));
  RemoveClient(launched.GetClient());
  return std::nullopt;
}

bool NodeLifecycle::RefuseTakenIdentifier(std::string_view pool, std::string_view identifier) {
  if (!parts_.graph.FindNodeByPoolAndIdentifier(pool, identifier)) return false;
  ReportDuplicateIdentifier(pool, identifier);
  return true;
}

void NodeLifecycle::ReportDuplicateIdentifier(std::string_view pool, std::string_view identifier) {
  // Every hypervisor of a group starts the scaling program, and all but one are expected to lose.
  if (isElasticScalabilityPool(pool)) return;
  parts_.core.errors.PublishError(
      fmt::format("A node with this identifier already exists in the pool '{}': {}", pool, identifier));
}

void NodeLifecycle::NameClient(const Client& client, ClientId id, const JSON::JIStream& declaration) {
  // A monitoring page that becomes a node gives up the subscription it had under its first id.
  if (!client.IdEquals(kAnonymousClientId)) parts_.monitoring.OnClientRemoved(client);
  // Replaces the former id, so the monitoring has to be told before this.
  client.SetIdentity(id, UniqueName::From(declaration), parts_.core.engine.GetUid());

  const std::string_view pool = declaration.ReadStringView("pool");
  // Nodes of reserved pools leave no monitoring event, neither here nor in RemoveLocalNode, but
  // they are still logged.
  if (!isReservedPool(pool)) {
    parts_.monitoring.RecordHypervisorEvent("Node creation: " +
                                            describeNode(pool, declaration.ReadStringView("identifier"), id));
  }
  Log::qzNodeCreation(pool, clientIdNumber(id), declaration.ReadStringView("uuid"));
}

JSON::JOStream NodeLifecycle::WriteSetId(const Client& client, const JSON::JIStream& declaration) const {
  const Monitoring& monitoring = parts_.monitoring;
  JSON::JOStream answer = makeMessage("setId");
  client.WriteId(answer.Add("uuid", parts_.core.engine.GetUid().GetStringView()));
  addIfSet(answer, "usage", parts_.core.settings.usage.IsEnabled(declaration.ReadStringView("pool")));
  // A node without a pid is also told to monitor when only the record file is enabled. WebSocket
  // clients fall under this, since HandleCreateNode has deleted their pid.
  addIfSet(answer, "monitor",
           monitoring.IsActive() || (!declaration.Exist("pid") && monitoring.IsRecordFileEnabled()));
  return answer;
}

void NodeLifecycle::CreateLocalNode(const Client& client, const JSON::JIStream& declaration,
                                    GraphNode* claimed) {
  if (client.IsWebSocket()) IdentifyWebPeer(client, declaration.ReadStdString("tenant"));
  EnterGraph(client, declaration, claimed);
  // The vertex is in the graph in either case. While the gate holds the client, its listeners are
  // not recorded and the node is not offered; the declaration is kept so that OnAuthenticated can
  // do both.
  if (parts_.gate.Holds(client)) {
    awaitingLogin_[client] = declaration;
  } else {
    PutIntoService(client, declaration);
  }
}

/// All that a declaration costs beyond its vertex, which a stranger must not be able to set off.
void NodeLifecycle::PutIntoService(const Client& client, const JSON::JIStream& declaration) {
  // Before anybody is sent to the node, so that it is not asked for a listener that it brings along.
  DeclareListeners(client, declaration);
  // Looked up only now, because a listener that reports failure or is rejected may have cost the
  // node its vertex.
  GraphNode* node = parts_.graph.FindNodeByClient(client);
  if (!node) return;

  const std::string& pool = node->GetPool();
  // What follows the prefix names the store whose master has to exist for this client.
  if (pool.starts_with(kStoreClientPoolPrefix))
    parts_.stores.EnsureMaster(pool.substr(kStoreClientPoolPrefix.size()));
  if (pool == kMonitorPool) parts_.broker.SendListenRequest(*node, *node, ConnectionKind::kWebSocket);
  if (node->IsOffered()) Offer(*node);
}

void NodeLifecycle::EnterGraph(const Client& client, const JSON::JIStream& declaration, GraphNode* claimed) {
  if (claimed) {
    // Taken out and put back around the change, because CountForHypervisor skips a node without a
    // process. If SetConnected alters that, the count follows; otherwise -1 and +1 cancel out.
    CountForHypervisor(*claimed, -1);
    claimed->SetConnected(client, declaration);
    return CountForHypervisor(*claimed, +1);
  }
  // Null if the id is taken, and then the client stays without a vertex.
  GraphNode* node = RegisterNode(GraphNode::Declared(parts_.core, client, declaration));
  // Nobody may have asked for a node that the external scaler has started.
  if (node && node->GetPoolSettings() && parts_.core.settings.processServices) {
    node->StartIdleTimeout(/*reduced=*/false);
    node->SetReady();
  }
}

void NodeLifecycle::IdentifyWebPeer(const Client& client, const std::string& tenant) {
  if (!parts_.core.settings.HasAuthentication()) {
    // Without authentication the peer's address is all there is to build its connection infos
    // from. If the address is empty, none are set.
    if (std::string host = client.GetPeerAddress(); !host.empty()) {
      client.SetConnectionInfos(std::make_shared<ConnectionInfos>(nullptr, std::move(host)));
    }
    return;
  }
  if (tenant.empty()) return;
  if (const auto identity = client.GetConnectionInfos()) identity->SetTenant(tenant);
  client.SetPeerAddress(tenant);
  // Reads the address back to see whether the tenant took effect. A difference is only reported,
  // and the node enters the graph all the same.
  if (const std::string forwarded = normalizeTenantId(client.GetPeerAddress()); forwarded != tenant) {
    parts_.core.errors.PublishError(
        fmt::format("Impossible to modify tenant to ({}). Already set by X-Forwarded-Host header to ({})",
                    ErrorReporter::QuoteStranger(tenant), ErrorReporter::QuoteStranger(forwarded)));
  }
}

void NodeLifecycle::DeclareListeners(const Client& client, const JSON::JIStream& declaration) {
  for (const JSON::JIStream& listener : declaration.ReadObjects("listen")) {
    // Looked up anew for each listener: HandleListen may remove the node, and a pointer kept from
    // the round before would dangle.
    GraphNode* node = parts_.graph.FindNodeByClient(client);
    if (!node) return;
    parts_.listeners.HandleListen(*node, listener);
  }
}

void NodeLifecycle::OnAuthenticated(const Client& client) {
  strangers_.Release(client);
  // Extracting the entry keeps the declaration alive in `waiting`. PutIntoService may end in
  // RemoveClient, which erases the client from awaitingLogin_ and would otherwise destroy the
  // declaration while it is being read.
  if (const auto waiting = awaitingLogin_.extract(client)) PutIntoService(client, waiting.mapped());
}

/// The linked hypervisors hear of the node first, since what follows may send them orders that name it.
void NodeLifecycle::Offer(GraphNode& node) {
  // The count includes this hypervisor, so at 1 there is nobody to tell.
  if (!isHypervisorLocalPool(node.GetPool()) && parts_.grid.CountHypervisors() > 1) {
    JSON::JOStream announcement = makeMessage("addDistantNode");
    writeDescription(node, announcement);
    parts_.grid.SendToAll(std::move(announcement));
  }
  parts_.scheduler.ServePending(node);
  parts_.broker.SendConnectWith(node);
}

GraphNode* NodeLifecycle::RegisterNode(std::unique_ptr<GraphNode> node) {
  GraphNode* added = parts_.graph.Add(std::move(node));
  // Only a vertex that was really added is counted. AnnounceNodeGone takes this count back.
  if (added) CountForHypervisor(*added, +1);
  return added;
}

void NodeLifecycle::CountForHypervisor(const GraphNode& node, int32_t delta) {
  // Raising and lowering go through the same test, so a node that was left out on entry is left
  // out on removal too.
  if (!node.HasNoProcess() && !isReservedPool(node.GetPool())) parts_.grid.AddNodeCount(node.GetId(), delta);
}

// Identifiers.

void NodeLifecycle::HandleSetDistantNodeIdentifier(const IncomingMessage& message) {
  GraphNode* node = FindDistantNode(message.json);
  if (!node) return;
  node->SetIdentifier(message.json.ReadStdString("identifier"));
  // The new identifier may clash with one of ours, which could not be seen before it was known.
  ResolveDuplicateIdentifier(*node);
}

void NodeLifecycle::ResolveDuplicateIdentifier(const GraphNode& node) {
  const PoolIndex* pool = parts_.graph.FindPool(node.GetPool());
  const GraphNode* ours = pool ? pool->FindLocalByIdentifier(node.GetIdentifier()) : nullptr;
  // Ours is removed only if it comes before the other in the common order. If it comes after, it
  // stays and nothing is reported here.
  if (!ours || !ours->IsBefore(node)) return;
  ReportDuplicateIdentifier(node.GetPool(), node.GetIdentifier());
  RemoveClient(ours->GetClient());
}

GraphNode* NodeLifecycle::FindDistantNode(const JSON::JIStream& message) const {
  GraphNode* node = parts_.graph.FindNodeById(parts_.grid.ReadHypervisorInfo(message.ReadObject("distant")));
  // A local vertex yields null, so a message about a distant node can neither rename nor remove
  // one of ours.
  return node && node->IsDistant() ? node : nullptr;
}

// Removals.

void NodeLifecycle::HandleClientRemoved(const IncomingMessage& message) {
  if (message.json.Exist("distant")) {
    // A distant node has no connection of its own here, so only its vertex goes. This is the
    // receiving end of what AnnounceNodeGone sends.
    if (GraphNode* node = FindDistantNode(message.json)) RemoveGraphEntry(*node);
    return;
  }
  // In this mode the message can name another client by its channel, which is then removed in
  // place of the sender. Without a channel the sender itself goes, as a WebSocket client always
  // does.
  if (compatRemoveOrphanGraphNodes() && !message.sender.IsWebSocket()) {
    const ChannelUid orphan = UniqueName::From(message.json).GetChannelUid();
    if (orphan != ChannelUid::undefined)
      return RemoveClient(parts_.core.engine.FindClientByChannelUid(orphan));
  }
  RemoveClient(message.sender);
}

void NodeLifecycle::HandleClientClosed(const IncomingMessage& message) {
  if (compatSurviveHypervisorLoss()) {
    // With this setting a closed connection does not take its vertex along at once: the broker is
    // given the removal to post. A lost hypervisor is left alone, and any other client is removed
    // as usual.
    if (const GraphNode* node = parts_.graph.FindNodeByClient(message.sender))
      return parts_.broker.PostOrphanRemoval(*node);
    if (message.sender.IsHypervisor()) return;
  }
  RemoveClient(message.sender);
}

void NodeLifecycle::RemoveClient(Client client) {
  // Does nothing for a client without an identity or for this hypervisor's own id.
  if (!client.IsIdentified() || client.IdEquals(kLocalClientId)) return;
  parts_.gate.OnClientRemoved(client);
  parts_.monitoring.OnClientRemoved(client);
  AbandonDeclaration(client);
  strangers_.Release(client);
  if (GraphNode* node = parts_.graph.FindNodeByClient(client)) RemoveLocalNode(*node);
  if (client.IsHypervisor()) RemoveHypervisor(client);
  // Comes last, since the steps above still look things up by this client.
  parts_.core.engine.RemoveClient(client);
}

void NodeLifecycle::AbandonDeclaration(const Client& client) {
  // A declaration that waits for a login has a vertex already, and its pool's count falls with
  // that vertex. Only a deferred one, which has none, is lowered here.
  awaitingLogin_.erase(client);
  const auto deferred = deferred_.extract(client);
  if (!deferred) return;
  if (PoolResource* resource = parts_.pools.FindPoolResource(deferred.mapped().ReadStringView("pool"))) {
    resource->DecrementNodeCount();
  }
}

void NodeLifecycle::RemoveHypervisor(const Client& connection) {
  const uint32_t number = clientIdHypervisor(connection.GetId());
  for (GraphNode* node : parts_.graph.Nodes()) {
    // If hypervisor 3 is lost, its nodes (3, 1) and (3, 5) go, while (2, 1) and the local nodes
    // stay.
    if (node->IsDistant() && clientIdHypervisor(node->GetId()) == number) RemoveGraphEntry(*node);
  }
  parts_.pools.RemoveProviderEverywhere(connection);
  parts_.grid.RemovePeer(connection);
  // Comes after the peer has left the pools and the grid.
  parts_.scheduler.RecallTravelling();
}

void NodeLifecycle::RemoveLocalNode(GraphNode& node) {
  // Must come before the vertex is taken apart: it reads the node's listeners and cancels the
  // mapper's timer by the node's id.
  parts_.listeners.Unmap(node);
  if (!isReservedPool(node.GetPool()))
    parts_.monitoring.RecordHypervisorEvent("Node destruction: " + describeNode(node));
  Log::qzNodeDestruction(node.GetPool(), clientIdNumber(node.GetId()));
  RemoveGraphEntry(node);
}

void NodeLifecycle::RemoveGraphEntry(GraphNode& node) {
  // Out of the graph first, so that none of the rechecks below serves or chooses it.
  const std::unique_ptr<GraphNode> leaving = parts_.graph.Take(node);
  node.CancelIdleTimeout();
  node.FlushUsage();
  // Requests that counted on this node are refused now, as it can no longer answer them.
  FailConnectWith(node);
  AnnounceNodeGone(node);
  parts_.broker.UnlinkAll(node);

  for (GraphNode* held : parts_.graph.NodesHeldBy(node.GetId())) {
    // What the node held is given up by force, and the graph is told of each release.
    held->RemoveConnection(node.GetId(), /*force=*/true);
    parts_.graph.NotifyReleased(*held);
  }
  // Looked at after AnnounceNodeGone, so the pool's count is already lowered when new nodes are
  // launched to keep its minimum.
  const PoolResource* resource = parts_.pools.FindPoolResource(node.GetPool());
  // A launch that failed is left to the next supervision pass, lest it be repeated without pause.
  if (!node.IsDistant() && !node.IsLaunching() && resource && resource->KeepsMinimum())
    parts_.scheduler.LaunchNodes(TraceContext::none);
}

void NodeLifecycle::FailConnectWith(GraphNode& node) {
  for (const ConnectWithRequest& request : node.TakeConnectWith()) {
    // The requester may have left in the meantime, and then there is nobody to refuse.
    if (GraphNode* requester = parts_.graph.FindNodeById(request.requester)) {
      parts_.scheduler.RefusePending(*requester, node.GetPool(), request.criterion, "disconnected");
    }
  }
}

void NodeLifecycle::AnnounceNodeGone(const GraphNode& node) {
  // A stopping node was announced before its stop was sent. Going on here would lower its counts a
  // second time on the final removal.
  if (node.IsStopping()) return;
  CountForHypervisor(node, -1);
  // For a distant node only the grid's count changes. Announcing it to the others and lowering the
  // pool's count are done for our own nodes alone.
  if (node.IsDistant()) return;

  JSON::JOStream announcement = makeMessage("clientRemoved");
  writeDistant(node, parts_.core.ownAddress.hostname, announcement);
  parts_.grid.SendToAll(std::move(announcement));
  if (PoolResource* resource = parts_.pools.FindPoolResource(node.GetPool())) resource->DecrementNodeCount();
}

}  // namespace QZ
