/*
 * Describes our own nodes to a peer and registers those that a peer describes as distant vertices,
 * whose output goes back over the connection they came from. New nodes are offered to waiting
 * requests through the scheduler. A "connectWith" then either joins a requester of ours to its
 * reserved node or gives a reservation back, and an offer that can no longer be used is answered
 * so that the node does not stay reserved.
 */
#include "hypervisor/grid/distant_nodes.h"

#include "auth/connection_infos.h"
#include "engine/callback_output.h"
#include "hypervisor/graph/node_description.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/nodes/node_lifecycle.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {
namespace {

// Distant nodes are left out, so a peer hears of a node from the hypervisor that runs it and not
// through us.
bool isShownToGrid(const GraphNode& node) {
  return node.IsOffered() && !node.IsDistant() && !node.IsLaunching() && !node.IsStopping() &&
         !isHypervisorLocalPool(node.GetPool());
}

}  // namespace

void DistantNodes::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kPeer, "addDistantNode", this, &DistantNodes::HandleAddDistantNode);
  router.Add(Senders::kPeer, "connectWith", this, &DistantNodes::HandleConnectWith);
}

void DistantNodes::WriteDistantNodes(uint32_t peerId, JSON::JOStream& out) const {
  parts_.pools.WriteAutoScalingPools(out);
  parts_.grid.WriteProbes(out);
  if (parts_.core.settings.HasAuthentication()) parts_.grid.WriteMonitoringUsers(out);

  std::vector<JSON::JOStream> nodes;
  for (const GraphNode* node : parts_.graph.Nodes()) {
    if (isShownToGrid(*node)) writeDescription(*node, nodes.emplace_back().Add("distantId", peerId));
  }
  out.Add("distantNodes", nodes);
}

void DistantNodes::ReadPeerPoolsAndNodes(const JSON::JIStream& message, const Client& connection) {
  // Pools come before nodes, because AddDistantNode() asks the pool table about the pool of each
  // node. Pending requests are dispatched once, after the whole list is in.
  parts_.pools.ReadAutoScalingPool(message.ReadObjects("autoScalingPools"), connection);
  for (const JSON::JIStream& node : message.ReadObjects("distantNodes")) AddDistantNode(node, connection);
  parts_.scheduler.DispatchPending();
}

void DistantNodes::HandleAddDistantNode(const IncomingMessage& message) {
  // A sender that is not linked is ignored without an answer.
  if (parts_.grid.IsLinked(message.sender)) AddDistantNode(message.json, message.sender);
}

void DistantNodes::AddDistantNode(const JSON::JIStream& description, const Client& connection) {
  const Client client =
      Client::Create(readClientIdFor(description, connection), std::make_shared<CallbackOutput>(connection));
  // Only ids of nodes become vertices; a description of any other client is dropped.
  if (!client.IsNode()) return;
  if (description.Exist("casuser") || description.Exist("host")) {
    client.SetConnectionInfos(std::make_shared<ConnectionInfos>(
        description.ReadStdString("host"), description.ReadStdString("casuser"), "", ""));
  }

  GraphNode* node = parts_.lifecycle.RegisterNode(GraphNode::Distant(parts_.core, client, description));
  // Registration can yield no node, and then there is nothing to resolve or to serve.
  if (!node) return;
  parts_.lifecycle.ResolveDuplicateIdentifier(*node);
  // In a provisioned pool a new node has most likely been launched for somebody else, and the strategy
  // decides where a request goes; unless it asks for this very node.
  if (!parts_.pools.FindPoolResource(node->GetPool()) || !node->GetIdentifier().empty())
    parts_.scheduler.ServePending(*node);
}

/// With "pool" it offers a requester of ours the node named in "distant". Without, it is the answer to an
/// offer of ours that came too late.
void DistantNodes::HandleConnectWith(const IncomingMessage& message) {
  const JSON::JIStream& json = message.json;
  GraphNode* ours = parts_.graph.FindNodeById(readClientId(json));
  if (!ours) return;
  const ClientId other = parts_.grid.ReadHypervisorInfo(json.ReadObject("distant"));
  // In this form `ours` is the node that we had reserved and `other` the requester that did not
  // take it, the reverse of the roles below.
  if (!json.Exist("pool")) return Release(*ours, other);

  const CriterionImpl criterion = CriterionImpl::UnSerialize(json);
  GraphNode* reserved = parts_.graph.FindNodeById(other);
  if (!reserved) {
    // The offered node is not in our graph, so the request is refused instead of being left to
    // wait.
    parts_.scheduler.RefusePending(*ours, json.ReadStringView("pool"), criterion, "disconnected");
  } else if (!parts_.scheduler.GiveToPendingRequest(*ours, *reserved, criterion.GetUniqueId(),
                                                    /*checkAvailable=*/false)) {
    Decline(*ours, *reserved, message);
  }
}

void DistantNodes::Decline(const GraphNode& requester, GraphNode& reserved, const IncomingMessage& offer) {
  // A node of our own is freed on the spot. For a distant one the sender of the offer gets the
  // form without "pool", which its HandleConnectWith() takes as a release.
  if (!reserved.IsDistant()) return Release(reserved, requester.GetId());
  JSON::JOStream release = makeMessage("connectWith");
  writeDistant(requester, parts_.core.ownAddress.hostname, release);
  writeIdAtHome(reserved.GetId(), release);
  if (offer.json.Exist("onBehalf")) release.AddRawObject("onBehalf", offer.json.ReadRawObject("onBehalf"));
  parts_.core.Send(offer.sender, release);
}

void DistantNodes::Release(GraphNode& reserved, ClientId requester) {
  // The connection goes first, so that whoever is notified finds the node already without this
  // requester.
  reserved.RemoveConnection(requester);
  parts_.graph.NotifyReleased(reserved);
}

}  // namespace QZ
