#include "hypervisor/pools/pool_scheduler.h"

#include <qz/core/json/jistream.h>
#include <qz/engine/channel.h>

#include "hypervisor/graph/connection_broker.h"
#include "hypervisor/graph/on_behalf_scope.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/pools/request_forwarding.h"

namespace QZ {

PoolScheduler::PoolScheduler(const Needs& needs)
    : RequestQueue({needs.core, needs.graph, needs.broker, needs.pools, needs.grid}),
      parts_(needs),
      launcher_({needs.core, needs.graph, needs.lifecycle, needs.pools, needs.processes, needs.load,
                 needs.coordinator, GetRequests()}),
      selector_({needs.core, needs.graph, needs.broker, needs.pools, needs.load, needs.grid,
                 needs.coordinator, needs.elasticScaling, needs.monitoring, *this, launcher_}),
      reaper_({needs.core, needs.graph, needs.lifecycle, needs.pools, needs.coordinator, needs.processes}) {}

void PoolScheduler::AddRoutes(MessageRouter& router) {
  router.AddForNodes("id?", this, &PoolScheduler::HandleId);
  router.AddForNodes("chooseHypervisor", &selector_, &NodeSelector::SelectAgain);
  router.Add(Senders::kAnyone, "dispatch", this, &PoolScheduler::HandleDispatch);
  router.Add(Senders::kPeer, "answerAutoScalingError", this, &PoolScheduler::HandleAutoScalingError);
  router.Add(Senders::kPeer, "checkDispatch", [this](const IncomingMessage& message) {
    DispatchPending(message.json.ReadStringView("pool"));
  });
  router.Add(Senders::kLocal, GraphNode::kIdleTimer, this, &PoolScheduler::HandleCheckTimeout);
}

// Requests.

void PoolScheduler::HandleId(GraphNode& requester, const IncomingMessage& message) {
  if (!requester.IsDistant()) return selector_.SelectNode(requester, message);

  // The choice has been made: its hypervisor only asks us to set up our end of the connection.
  GraphNode* chosen = parts_.graph.FindNodeById(makeClientId(0, message.json.ReadInt32("id")));
  if (!chosen) return;
  const OnBehalfScope onBehalf(requester.GetClient(), message.json);
  std::string name = message.json.ReadStdString("uniqueName");
  if (name.empty()) name = requester.MakeUniqueName(CriterionImpl::UnSerialize(message.json), chosen);
  parts_.broker.Link(*chosen, requester, name);
  chosen->CancelIdleTimeout();
}

GraphNode* PoolScheduler::FindOrigin(const JSON::JIStream& request) const {
  return parts_.graph.FindNodeById(parts_.grid.ReadHypervisorInfo(request.ReadObject("origin")));
}

/// Whether a request is known to be over. Only the requester's own hypervisor can tell.
bool PoolScheduler::IsSettled(const GraphNode& requester, std::string_view pool,
                              const CriterionImpl& criterion) {
  return !requester.IsDistant() && !FindPendingRequest(requester, pool, criterion.GetUniqueId());
}

void PoolScheduler::HandleDispatch(const IncomingMessage& message) {
  GraphNode* requester = FindOrigin(message.json);
  if (!requester) {
    if (!message.sender.IdEquals(kLocalClientId)) message.Answer(kDispatchUnknown);
    return;
  }
  if (message.sender.IsHypervisor()) message.Answer(kDispatchSuccess);
  SelectAgain(*requester, message);
}

void PoolScheduler::SelectAgain(GraphNode& requester, const IncomingMessage& message) {
  if (IsSettled(requester, message.json.ReadStringView("pool"), CriterionImpl::UnSerialize(message.json)))
    return;
  selector_.SelectAgain(requester, message);
}

ResultCode PoolScheduler::TrySelectInPool(PoolResource& resource, const CriterionImpl& criterion,
                                          std::string_view pool, const JSON::JIStream& request,
                                          GraphNode* requester, const TraceContext& trace) {
  if (!requester || IsSettled(*requester, pool, criterion)) return kOk;
  return selector_.SelectInPool({*requester, request, std::string(pool), criterion, &resource, trace}).result;
}

void PoolScheduler::HandleAutoScalingError(const IncomingMessage& message) {
  GraphNode* requester = FindOrigin(message.json);
  if (!requester) return;
  QueueRequest(*requester, message.json.ReadStringView("pool"), CriterionImpl::UnSerialize(message.json),
               message.channel.GetTraceContext());
}

// Nodes.

void PoolScheduler::LaunchNodes(const TraceContext& trace) {
  for (auto& [pool, resource] : parts_.pools.All()) launcher_.KeepMinimum(resource, pool, trace);
}

void PoolScheduler::EndUnjoinedLaunches(double now) { reaper_.EndUnjoinedLaunches(now); }

void PoolScheduler::RecheckPendingForClient(GraphNode& node, bool reduced) {
  if (node.IsDistant() || node.IsStopping() || !node.IsOffered() || node.HasIdleTimeout()) return;
  if (!parts_.pools.FindPoolResource(node.GetPool())) return;
  if (node.GetPoolSettings() && node.WasLaunched() && node.CountConnections() == 0) {
    node.StartIdleTimeout(reduced);
  } else {
    CheckDispatch(node);
  }
}

void PoolScheduler::HandleCheckTimeout(const IncomingMessage& message) {
  GraphNode* node = parts_.graph.FindNodeById(readClientId(message.json));
  if (node && reaper_.HandleCheckTimeout(*node)) DispatchInPlaceOf(*node);
}

void PoolScheduler::OnNodeLeaving(GraphNode& node) {
  parts_.processes.OnNodeLeaving(node);
  AbortAll(node);
  if (parts_.pools.FindPoolResource(node.GetPool())) DispatchInPlaceOf(node);
  if (parts_.graph.FindPool(node.GetPool()) == nullptr) selector_.ForgetPool(node.GetPool());
}

}  // namespace QZ
