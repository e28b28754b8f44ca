#include "hypervisor/pools/request_queue.h"

#include <fmt/format.h>

#include <algorithm>

#include <qz/core/clock.h>
#include <qz/node/multiplexer.h>

#include "auth/connection_infos.h"
#include "core/compatibility.h"
#include "core/json/optional_members.h"
#include "engine/engine.h"
#include "hypervisor/graph/candidate_matching.h"
#include "hypervisor/graph/connection_broker.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/graph/on_behalf_scope.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/forwarders.h"
#include "log/select_trace.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

bool suits(const GraphNode& node, const PendingRequest& request,
           IdentifierRule rule = IdentifierRule::kStrict) {
  if (request.criterion.GetPolicy() == SelectionPolicy::kMyself && &node != request.requester) return false;
  return matchesCriterion(request.criterion, node, rule);
}

const TraceContext& traceOf(const PendingRequest& request) {
  return request.trace ? request.trace->GetTraceContext() : TraceContext::none;
}

}  // namespace

void logSelectRefused(const HypervisorCore& core, const GraphNode& requester, std::string_view pool,
                      const CriterionImpl& criterion, std::string_view reason, const TraceContext& trace) {
  if (!Log::isEnabled()) return;
  Log::qzSelectRefused(trace, pool, requester.MakeUniqueName(criterion), core.ownAddress.ToString(), reason);
}

/// Lives as long as the invitation for one pool is under way.
class RequestQueue::CheckDispatchResults final : public Results {
 public:
  CheckDispatchResults(RequestQueue& owner, std::string pool)
      : Results(owner.parts_.core.engine),
        engine_(owner.parts_.core.engine),
        owner_(owner),
        pool_(std::move(pool)) {}
  ~CheckDispatchResults() override {
    if (!engine_.IsStopped()) owner_.inviting_.erase(pool_);
  }

 private:
  Engine& engine_;
  RequestQueue& owner_;
  const std::string pool_;
};

RequestQueue::RequestQueue(const Needs& needs)
    : parts_(needs),
      strangerSelections_(StrangerBounds::kWaitingSelectionBytes,
                          StrangerBounds::kWaitingSelectionSharesPerAddress) {}

// Arrival.

std::string RequestQueue::AddPendingRequest(GraphNode& requester, std::string_view pool,
                                            const CriterionImpl& criterion,
                                            std::shared_ptr<SelectTrace> trace) {
  const Client& client = requester.GetClient();
  StrangerHoldings::Claim held;
  if (client.IsUnauthenticatedWebSocket()) {
    using namespace StrangerBounds;
    const std::size_t texts = pool.size() + criterion.GetName().size() + criterion.GetCmdLine().size();
    held = strangerSelections_.Open(client.GetPeerSource());
    if (!held.Grow(kWaitingSelectionOverheadBytes + kWaitingSelectionTextWeight * texts)) {
      return fmt::format(
          "the selections that wait for strangers from {} would hold more than {} bytes, or "
          "those of all strangers more than {}",
          client.GetPeerSource(), strangerSelections_.GetShareOfAddress(), strangerSelections_.GetLimit());
    }
  }
  const auto identity = client.GetConnectionInfos();
  requests_.Add({.requester = &requester,
                 .pool = std::string(pool),
                 .criterion = criterion,
                 .onBehalf = identity ? std::make_shared<const ConnectionInfos>(*identity) : nullptr,
                 .trace = std::move(trace),
                 .time = getCurrentTime(),
                 .held = std::move(held)});
  return {};
}

PendingRequest* RequestQueue::FindPendingRequest(const GraphNode& requester, std::string_view pool,
                                                 int32_t criterionId) {
  const std::vector<PendingRequest*> found = requests_.Find(requester, pool, criterionId);
  return found.empty() ? nullptr : found.front();
}

bool RequestQueue::QueueRequest(GraphNode& requester, std::string_view pool, const CriterionImpl& criterion,
                                const TraceContext& trace) {
  const std::vector<PendingRequest*> found = requests_.Find(requester, pool, criterion.GetUniqueId());
  if (found.empty()) return false;
  bool joined = false;
  for (PendingRequest* request : found) {
    joined = requests_.Enqueue(*request);
    request->dispatchPosted = false;
    request->travelling = false;
  }

  // Also for one that has waited before: this is how it learns that its process could not be started.
  if (!criterion.AllowsProcessCreation() || parts_.pools.RefusesProcessCreation(pool, requester)) {
    RefuseToQueue(requester, pool, criterion, "no process creation", trace);
    return false;
  }
  if (!joined) return false;

  const bool patient = criterion.GetTimeout() != 0;
  const bool full = requests_.CountQueued() > static_cast<size_t>(parts_.core.settings.maxPendingRequests);
  if (criterion.AllowsQueuing() && patient && !full) return true;

  RefuseToQueue(requester, pool, criterion, criterion.AllowsQueuing() ? "grid full" : "no queueing", trace);
  // A request that may not wait says nothing about the grid, and any peer may repeat it at will.
  if (criterion.AllowsQueuing() && patient && parts_.pools.FindPoolResource(pool)) {
    parts_.core.errors.PublishError(
        fmt::format("Impossible to spawn a new process for the pool {}, the grid is full.", pool));
  }
  return false;
}

void RequestQueue::RefuseToQueue(GraphNode& requester, std::string_view pool, const CriterionImpl& criterion,
                                 std::string_view reason, const TraceContext& trace) {
  logSelectRefused(parts_.core, requester, pool, criterion, reason, trace);
  RefusePending(requester, pool, criterion, reason);
}

void RequestQueue::AddBalancerPool(GraphNode& requester, std::string_view pool) {
  if (!balancers_.Add(requester, pool)) return;
  for (GraphNode* node : parts_.graph.NodesOfPool(pool)) IntroduceToBalancer(*node, requester);
}

// Service.

void RequestQueue::IntroduceToBalancer(GraphNode& node, GraphNode& balancer) {
  parts_.broker.Link(node, balancer, balancer.MakeUniqueName(CriterionImpl(), &node));
}

void RequestQueue::ServePending(GraphNode& node) {
  if (!node.IsOffered() || node.IsLaunching()) return;
  const std::string& pool = node.GetPool();
  for (GraphNode* balancer : balancers_.OfPool(pool)) IntroduceToBalancer(node, *balancer);

  for (uint64_t number = 0; node.IsAvailable();) {
    PendingRequest* request = requests_.NextQueuedFor(pool, node.GetIdentifier(), number);
    if (!request) break;
    number = request->number;
    if (!suits(node, *request)) continue;
    if (node.IsDistant()) {
      // Only its own hypervisor can hand it out.
      Dispatch(*request);
    } else if (Serve(*request, node, /*countUse=*/true)) {
      node.CancelIdleTimeout();
    }
  }
  if (node.IsUnusedLaunchedNode() && node.IsAvailable()) DispatchToName(node);
}

/// A spare node can take the identifier that a request asks for, which the selection has to clear with the
/// grid.
void RequestQueue::DispatchToName(const GraphNode& spare) {
  for (uint64_t number = 0; PendingRequest* request = requests_.NextQueued(spare.GetPool(), number);) {
    number = request->number;
    if (request->dispatchPosted || request->criterion.GetName().empty()) continue;
    if (suits(spare, *request, IdentifierRule::kRelaxed)) return Dispatch(*request);
  }
}

void RequestQueue::CheckDispatch(GraphNode& node) {
  ServePending(node);
  const std::string& pool = node.GetPool();
  if (!node.IsAvailable() || !parts_.pools.FindPoolResource(pool) || parts_.grid.CountHypervisors() < 2)
    return;
  if (!inviting_.insert(pool).second) return;
  Multiplexer multiplexer(new CheckDispatchResults(*this, pool));
  parts_.grid.MultiplexToResponsive(multiplexer, makeMessage("checkDispatch").Add("pool", pool));
}

bool RequestQueue::GiveToPendingRequest(GraphNode& requester, GraphNode& candidate, int32_t criterionId,
                                        bool checkAvailable) {
  if (!candidate.IsOffered() || (checkAvailable && !candidate.IsAvailable())) return false;
  PendingRequest* request = FindPendingRequest(requester, candidate.GetPool(), criterionId);
  return request && Serve(*request, candidate, /*countUse=*/checkAvailable);
}

/// False when the identities of the two forbid it. Otherwise `request` is gone afterwards.
bool RequestQueue::Serve(PendingRequest& request, GraphNode& node, bool countUse) {
  GraphNode& requester = *request.requester;
  const OnBehalfScope onBehalf(requester.GetClient(), request.onBehalf.get());
  if (!node.IsCompatibleWith(requester)) return false;

  node.BindToClient(requester);
  if (balancers_.HasPool(requester, node.GetPool())) {
    IntroduceToBalancer(node, requester);
  } else {
    const std::string name = requester.MakeUniqueName(request.criterion, &node);
    if (compatIdsWithSelected() && !node.IsDistant()) parts_.broker.SendIdQuery(node, name);
    parts_.broker.Link(node, requester, name);
  }
  parts_.broker.SendIdForSelection(requester, node, request.criterion, countUse, request.trace.get());
  requests_.Remove(request);
  return true;
}

// Trying again.

void RequestQueue::DispatchPending() {
  for (const auto& [pool, count] : requests_.CountQueuedPerPool()) DispatchPending(pool);
}

void RequestQueue::DispatchPending(std::string_view pool) {
  for (uint64_t number = 0; PendingRequest* request = requests_.NextQueued(pool, number);) {
    number = request->number;
    Dispatch(*request);
  }
}

void RequestQueue::DispatchInPlaceOf(const GraphNode& node) {
  PendingRequest* oldest = requests_.NextQueued(node.GetPool(), 0);
  while (oldest && oldest->dispatchPosted) oldest = requests_.NextQueued(node.GetPool(), oldest->number);
  if (oldest) Dispatch(*oldest);

  if (node.GetIdentifier().empty()) return;
  if (PendingRequest* heir = requests_.NextQueuedFor(node.GetPool(), node.GetIdentifier(), 0))
    Dispatch(*heir);
}

void RequestQueue::RecallTravelling() {
  for (PendingRequest* request : requests_.All()) {
    if (std::exchange(request->travelling, false)) PostDispatch(*request);
  }
}

void RequestQueue::Dispatch(PendingRequest& request) {
  if (!request.dispatchPosted) PostDispatch(request);
}

void RequestQueue::PostDispatch(PendingRequest& request) {
  request.dispatchPosted = true;
  JSON::JOStream origin;
  parts_.grid.WriteHypervisorInfo(request.requester->GetId(), origin);
  JSON::JOStream message = makeMessage("dispatch");
  request.criterion.Serialize(message.Add("origin", origin).Add("pool", request.pool));
  addIfSet(message, "identifier", request.criterion.GetName());
  if (request.onBehalf) {
    JSON::JOStream identity;
    request.onBehalf->OnBehalfStream(identity);
    message.Add("onBehalf", identity);
  }
  parts_.core.Post(message, traceOf(request));
}

// The other ends.

void RequestQueue::RefusePending(GraphNode& requester, std::string_view pool, const CriterionImpl& criterion,
                                 std::string_view reason) {
  const std::vector<PendingRequest*> found = requests_.Find(requester, pool, criterion.GetUniqueId());
  // The request of a distant node is kept by its own hypervisor.
  if (!found.empty() || requester.IsDistant()) parts_.broker.SendIdRefused(requester, pool, criterion);
  for (const PendingRequest* request : found) {
    if (request->trace) request->trace->Warning(reason);
    requests_.Remove(*request);
  }
}

void RequestQueue::Refuse(const PendingRequest& request, std::string_view reason) {
  parts_.broker.SendIdRefused(*request.requester, request.pool, request.criterion);
  if (request.trace) request.trace->Warning(reason);
  requests_.Remove(request);
}

void RequestQueue::RefuseAllPending(std::string_view pool, std::string_view reason) {
  for (const PendingRequest* request : requests_.All()) {
    if (request->pool == pool) Refuse(*request, reason);
  }
}

void RequestQueue::ExpirePendingRequests(double now) {
  for (const PendingRequest* request : requests_.All()) {
    const int32_t timeout = request->criterion.GetTimeout();
    if (!request->queued || timeout < 0 || now <= request->time + timeout) continue;
    CountUsage(*request, UsageStatistics::kTimeout);
    Refuse(*request, "timeout");
  }
}

void RequestQueue::AbortAll(const GraphNode& requester) {
  balancers_.Remove(requester);
  for (const PendingRequest* request : requests_.OfRequester(requester)) {
    if (request->queued) {
      if (request->trace) request->trace->Warning("aborted");
      CountUsage(*request, UsageStatistics::kAborted);
    }
    requests_.Remove(*request);
  }
}

void RequestQueue::CountUsage(const PendingRequest& request, std::string_view counter) {
  UsageStatistics& usage = parts_.core.settings.usage;
  if (!usage.IsEnabled(request.pool)) return;
  usage.Add(request.pool, request.onBehalf ? request.onBehalf->StdTenantId() : "", counter, 1);
}

// Reports.

int32_t RequestQueue::CountPendingRequests(const GraphNode& requester) const {
  const auto counts = [](const PendingRequest* request) {
    return request->queued && !isReservedPool(request->pool);
  };
  return static_cast<int32_t>(std::ranges::count_if(requests_.OfRequester(requester), counts));
}

std::map<std::string, int32_t> RequestQueue::CountPendingPerPool() const {
  std::map<std::string, int32_t> counts = requests_.CountQueuedPerPool();
  std::erase_if(counts, [](const auto& entry) { return isReservedPool(entry.first); });
  return counts;
}

std::vector<JSON::JOStream> RequestQueue::WritePendingRequests(const GraphNode& requester,
                                                               bool excludeReserved) const {
  std::vector<JSON::JOStream> list;
  for (const PendingRequest* request : requests_.OfRequester(requester)) {
    if (!request->queued || (excludeReserved && isReservedPool(request->pool))) continue;
    JSON::JOStream& entry = list.emplace_back();
    request->criterion.Serialize(entry.Add("pool", request->pool).Add("time", request->time));
    if (!request->onBehalf) continue;
    addIfSet(entry, "casuser", request->onBehalf->StdCASUser());
    addIfSet(entry, "host", request->onBehalf->StdHost());
  }
  return list;
}

}  // namespace QZ
