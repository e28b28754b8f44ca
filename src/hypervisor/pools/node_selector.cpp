/*
 * Takes a request for a node through ban checks, a search among existing nodes and, failing that,
 * a choice of hypervisor that ends in a launch, a forwarded message or the queue. SelectNode
 * handles the first pass and SelectAgain the later ones; both build a Selection and meet in
 * Resolve. The presence of freshTrace tells the passes apart, and it decides whether a pending
 * record must still be made. Visit counters travel inside the request, so that each hypervisor on
 * its way knows where it has been and who refused it. The state kept between requests is a search
 * cursor for each pool.
 */
#include "hypervisor/pools/node_selector.h"

#include <fmt/format.h>

#include <algorithm>

#include <qz/core/json/jistream.h>
#include <qz/engine/channel.h>

#include "auth/connection_infos.h"
#include "core/compatibility.h"
#include "core/json/optional_members.h"
#include "hypervisor/error_reporter.h"
#include "hypervisor/graph/connection_broker.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/graph/on_behalf_scope.h"
#include "hypervisor/graph/visit_counters.h"
#include "hypervisor/grid/grid_coordinator.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/elastic_scaling.h"
#include "hypervisor/monitoring/monitoring.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/pools/load_meter.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/pools/request_forwarding.h"
#include "hypervisor/pools/request_queue.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/forwarders.h"
#include "log/select_trace.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

// Route targets are hypervisor ids, with 0 standing for this hypervisor. kNowhere means that no
// target has been found, which lets ChooseRoute go on looking.
constexpr uint32_t kHere = 0;
constexpr uint32_t kNowhere = HypervisorGrid::kUnknownId;

constexpr char kExcluded[] = "Hypervisor is excluded";

std::string describeOverload(const PoolLoadLimit& limit) {
  return "Hypervisor is overloaded: " + limit.ToString();
}

bool keepsFreeNodes(const PoolResource* resource) {
  return resource && resource->settings.minNumberOfAvailableNodes != 0;
}

/// Why a stranger's selection is longer than it may be, in words for the peer and the operator; empty when
/// it is not. The name of a pool that the settings configure is never too long.
std::string findOverlongSelection(const Selection& selection, bool poolIsConfigured) {
  using namespace StrangerBounds;
  // Lengths are counted in bytes, and a value of exactly the permitted length passes. The checks
  // below stop at the first complaint, so the peer hears of one member at a time.
  const auto check = [](std::string_view member, std::string_view value, std::size_t most) {
    if (value.size() <= most) return std::string();
    return fmt::format("its \"{}\" has {} bytes, more than the {} that it may have: {}", member, value.size(),
                       most, ErrorReporter::QuoteStranger(value));
  };
  std::string complaint =
      poolIsConfigured ? std::string() : check("pool", selection.pool, kMaxSelectedNameBytes);
  if (complaint.empty()) complaint = check("name", selection.criterion.GetName(), kMaxSelectedNameBytes);
  if (complaint.empty())
    complaint = check("cmdLine", selection.criterion.GetCmdLine(), kMaxSelectedCommandLineBytes);
  return complaint;
}

}  // namespace

/// The hypervisor that is to deal with a request, and why it is not this one.
struct NodeSelector::Route {
  uint32_t target = kNowhere;
  std::string reason;
};

/// What the search among the existing nodes has given.
struct NodeSelector::Search {
  /// A node of ours that serves the request as it is.
  GraphNode* chosen = nullptr;
  /// A spare node of ours that would, once the grid lets it take the identifier.
  GraphNode* spare = nullptr;
  // Read when neither node above is set. Its default leaves the whole choice to ChooseRoute.
  Route route;
};

Selection NodeSelector::ReadSelection(GraphNode& requester, const IncomingMessage& message) const {
  // The view points into the message, so the pool name is copied below. The request itself is kept
  // by reference, which means that a Selection must not outlive its message.
  const std::string_view pool = message.json.ReadStringView("pool");
  return {.requester = requester,
          .request = message.json,
          .pool = std::string(pool),
          .criterion = CriterionImpl::UnSerialize(message.json),
          .resource = parts_.pools.FindPoolResource(pool),
          .trace = message.channel.GetTraceContext()};
}

void NodeSelector::SelectNode(GraphNode& requester, const IncomingMessage& message) {
  // Held until the method returns, so that reading the selection and acting on it both happen
  // within the scope.
  const OnBehalfScope onBehalf(requester.GetClient(), message.json);
  Selection selection = ReadSelection(requester, message);
  const std::string& pool = selection.pool;
  const CriterionImpl& criterion = selection.criterion;
  selection.freshTrace =
      std::make_shared<SelectTrace>(selection.trace, pool, requester.MakeUniqueName(criterion));
  // Replaces the trace context of the message, so that log lines, launches and forwarded requests
  // that follow belong to the trace of this selection.
  selection.trace = selection.freshTrace->GetTraceContext();
  // Comes before the usage statistics and the pending record, so that an overlong name from a
  // stranger enters neither of them.
  if (requester.GetClient().IsUnauthenticatedWebSocket()) {
    const std::string overlong = findOverlongSelection(selection, parts_.core.settings.HasPool(pool));
    if (!overlong.empty()) return RefuseStranger(selection, overlong);
  }

  UsageStatistics& usage = parts_.core.settings.usage;
  // Counted here and not in SelectAgain, so a request that waits or returns adds one select, not
  // one for each pass. A node that asks for itself is left out.
  if (usage.IsEnabled(pool) && criterion.GetPolicy() != SelectionPolicy::kMyself) {
    const auto identity = requester.GetClient().GetConnectionInfos();
    usage.Add(pool, identity ? identity->StdTenantId() : "", UsageStatistics::kSelects, 1);
  }
  // A true result means that the broker has dealt with the request, and no search takes place.
  if (!parts_.broker.AnswerIdFromClientRecord(requester, pool, criterion, selection.freshTrace.get()))
    Resolve(selection);
}

void NodeSelector::SelectAgain(GraphNode& requester, const IncomingMessage& message) {
  const OnBehalfScope onBehalf(requester.GetClient(), message.json);
  Selection selection = ReadSelection(requester, message);
  // May be null, for instance for a request that was never recorded here. The pass then goes on
  // with the trace that came with the message.
  PendingRequest* pending =
      parts_.queue.FindPendingRequest(requester, selection.pool, selection.criterion.GetUniqueId());
  if (pending) {
    // The request has arrived again, which undoes the mark that Forward sets once it has been sent
    // away.
    pending->travelling = false;
    selection.trace = pending->trace->GetTraceContext();
  }
  // Must come before Resolve, since both the search and the choice of route read the policy.
  if (message.sender.IsHypervisor()) selection.criterion.ShiftPolicyAfterDispatch();
  Resolve(selection);
}

void NodeSelector::Resolve(const Selection& selection) {
  // A ban skips the search altogether, so neither estimates nor cursors are touched for a request
  // that is going to be refused.
  const char* ban = FindBan(selection);
  Search search = ban ? Search() : SearchExisting(selection);

  // From here on the request may be answered by anybody, at once or much later.
  const bool answeredNow = search.chosen && !search.chosen->IsLaunching();
  // A node that is still launching cannot answer yet, so choosing one also calls for a record.
  // Later passes have no freshTrace and therefore add no second one. An empty string from
  // AddPendingRequest means that the request was accepted.
  if (selection.freshTrace && !answeredNow) {
    const std::string refusal = parts_.queue.AddPendingRequest(selection.requester, selection.pool,
                                                               selection.criterion, selection.freshTrace);
    if (!refusal.empty()) return RefuseStranger(selection, refusal);
  }

  if (ban) {
    LogRefused(selection, ban);
    parts_.queue.RefusePending(selection.requester, selection.pool, selection.criterion, ban);
  } else if (search.chosen) {
    // On a first pass with a running node there is no pending record, and Accept relies on this
    // same condition to choose how to answer.
    Accept(selection, *search.chosen);
  } else {
    FindElsewhere(selection, std::move(search));
  }
}

/// Answers a stranger's selection that it may not make, and says why.
void NodeSelector::RefuseStranger(const Selection& selection, const std::string& reason) {
  LogRefused(selection, reason);
  parts_.broker.SendIdRefused(selection.requester, selection.pool, selection.criterion);
  parts_.core.errors.PublishStrangerError(
      "The hypervisor refuses a selection made through a WebSocket port: " + reason);
}

/// Why the requester may have no node of the pool at all; null when it may.
const char* NodeSelector::FindBan(const Selection& selection) const {
  // The reasons are string literals, so the returned pointer stays valid for the log and the
  // queue.
  if (parts_.pools.RefusesWebSocket(selection.pool, selection.requester)) return "no websocket";
  // A recorder that waited for a monitor node would pile up copies of all its traffic.
  if (selection.pool == kMonitorPool && !parts_.monitoring.HasMonitorNode()) return "disconnected";
  return nullptr;
}

// Existing nodes.

GraphNode* NodeSelector::FindMatch(const Selection& selection, IdentifierRule rule) {
  // Leaves before the cursor is looked up, because operator[] would create an entry for a pool
  // without nodes, which ForgetPool is meant to keep out.
  if (!parts_.graph.FindPool(selection.pool)) return nullptr;
  // A configured pool prefers nodes of this hypervisor. A frozen hypervisor offers distant ones
  // alone, so it takes on no new work itself.
  const CandidateQuery query{.requester = selection.requester,
                             .pool = selection.pool,
                             .criterion = selection.criterion,
                             .preferLocal = selection.resource != nullptr,
                             .distantOnly = parts_.core.runState.frozen,
                             .identifierRule = rule};
  return selectMatchingNode(parts_.graph, query, cursors_[selection.pool]);
}

NodeSelector::Search NodeSelector::SearchExisting(const Selection& selection) {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  const bool myself = selection.criterion.GetPolicy() == SelectionPolicy::kMyself;
  // Such a pool skips its existing nodes and comes back with an open route, which leaves the
  // choice to the grid.
  if (selection.resource && !myself && settings.distantPools.contains(selection.pool)) return {};

  // Where spare nodes are kept, a node may match although its identifier differs, since it can
  // still be given the wanted one. Elsewhere the strict rule applies.
  const bool hasSpares = settings.processServices || keepsFreeNodes(selection.resource);
  GraphNode* node = FindMatch(selection, hasSpares ? IdentifierRule::kRelaxed : IdentifierRule::kStrict);
  if (!node) return {};

  const std::string& identifier = selection.criterion.GetName();
  // For example, a request for "a" that finds a node named "b" reports it as a spare. Requests
  // without an identifier, or for the node itself, go on with the node as found.
  if (hasSpares && !myself && !identifier.empty() && node->GetIdentifier() != identifier)
    return {.spare = node};
  if (node->IsDistant()) {
    // Nobody here knows how busy it is, so the grid's strategy decides instead.
    if (selection.resource && identifier.empty())
      return {.route = {kNowhere, "PoolResource with empty identifier"}};
    // The id of a node tells which hypervisor it belongs to, so the request can be sent straight
    // there.
    const uint32_t home = clientIdHypervisor(node->GetId());
    return {.route = {home, fmt::format("Selected node is distant (Hypervisor: {})",
                                        parts_.grid.AddressById(home).ToString())}};
  }
  // Runs after the distant case, because the load measured here says nothing about another
  // machine. An overload leaves the route open, so that another hypervisor may still be chosen.
  if (const PoolLoadLimit limit = FitEstimates(selection, *node); limit.IsExceeded())
    return {.route = {kNowhere, describeOverload(limit)}};

  // The node would be one more for the tenant, so the whole grid has to count first.
  if (selection.resource && !identifier.empty() && !node->IsBoundToUserOrTenant() &&
      HasTenantLimits(selection.requester)) {
    // Going to kHere does not use the node yet: CreateOrScale sees the identifier and starts a
    // scale request, for which the grid counts. A hypervisor that already refused this request
    // does not start one.
    const bool excluded = VisitCounters::Read(selection.request).IsMarked(parts_.core.ownAddress);
    return {.route = excluded ? Route{kNowhere, kExcluded} : Route{kHere, ""}};
  }
  return {.chosen = node};
}

/// Gives `node` the estimates that the request states, unless growing to them would exceed a limit.
PoolLoadLimit NodeSelector::FitEstimates(const Selection& selection, GraphNode& node) {
  const MemoryEstimate asked = makeResourceEstimate(nullptr, &selection.criterion);
  // A request that states no estimate changes nothing, so the load is not measured for it.
  if (!asked.Any()) return {};
  const MemoryEstimate present = node.GetEstimatedMemory();
  // Only the increase is checked, since the present estimate of the node is already in use. Asking
  // for 4000 MB where 3000 are present gives a growth of 1000; asking for less than is present
  // gives 0, not a negative figure.
  const MemoryEstimate growth{asked.memoryInMB - std::min(asked.memoryInMB, present.memoryInMB),
                              asked.gpuMemoryInMB - std::min(asked.gpuMemoryInMB, present.gpuMemoryInMB)};
  // CheckLoad compares with the last measurement, so it has to be renewed first.
  parts_.load.ComputeLoad();
  const PoolLoadLimit limit = parts_.load.CheckLoad(selection.resource, growth);
  if (!limit.IsExceeded()) node.SetMemoryEstimates(asked);
  return limit;
}

void NodeSelector::Accept(const Selection& selection, GraphNode& node) {
  if (selection.freshTrace && !node.IsLaunching()) {
    AnswerAtOnce(selection, node);
  } else {
    HandOver(selection, node);
  }
  // Taking a node may have left too few free ones, so the minimum is restored right after the
  // answer. The test also guarantees that the resource dereferenced below is not null.
  if (keepsFreeNodes(selection.resource) && !parts_.core.settings.processServices)
    parts_.launcher.KeepMinimum(*selection.resource, selection.pool, selection.trace);
}

/// For a request that never had to be recorded as pending.
void NodeSelector::AnswerAtOnce(const Selection& selection, GraphNode& node) {
  GraphNode& requester = selection.requester;
  LogAccepted(selection);
  // A node that selected itself has not gained a user, so its idle time-out goes on.
  if (&node != &requester) node.CancelIdleTimeout();

  const std::string name = requester.MakeUniqueName(selection.criterion, &node);
  const bool query = compatIdsWithSelected();
  // In this compatibility mode the node gets a query as well, and the connection is noted before
  // it is sent. The use is then not counted in the answer below.
  if (query) {
    node.AddConnection(requester.GetId());
    parts_.broker.SendIdQuery(node, name);
  }
  parts_.broker.Link(node, requester, name);
  parts_.broker.SendIdForSelection(requester, node, selection.criterion, /*countUse=*/!query,
                                   selection.freshTrace.get());
  node.BindToClient(requester);
}

/// For a request that is pending, here or on the requester's hypervisor.
void NodeSelector::HandOver(const Selection& selection, GraphNode& node) {
  GraphNode& requester = selection.requester;
  LogAccepted(selection);
  // A running node and a requester of this hypervisor can be joined through the pending record,
  // which is kept here for such a requester.
  if (!node.IsLaunching() && !requester.IsDistant()) {
    const int32_t id = selection.criterion.GetUniqueId();
    // When the queue does not give the node away, the method ends here and the node keeps its idle
    // time-out.
    if (!parts_.queue.GiveToPendingRequest(requester, node, id, /*checkAvailable=*/true)) return;
  } else {
    // The request is stored with the node in the other cases: a launching node cannot receive it
    // yet, and a distant requester has its pending record on its own hypervisor.
    node.AddConnectWith(selection.request, requester, selection.criterion);
    node.BindToClient(requester);
    // A running node is told at once, while for a launching one the request stays stored.
    if (!node.IsLaunching()) {
      parts_.broker.SendConnectWith(node);
      if (compatIdsWithSelected())
        parts_.broker.SendIdQuery(node, requester.MakeUniqueName(selection.criterion, &node));
    }
  }
  if (&node != &requester) node.CancelIdleTimeout();
}

// New nodes.

void NodeSelector::FindElsewhere(const Selection& selection, Search search) {
  if (search.spare) {
    // The spare must not be renamed on this hypervisor's word alone, as another could be giving
    // the same identifier to a different node. The request names the spare, and the grid settles
    // it.
    return parts_.coordinator.StartScaleRequest(
        selection.criterion.GetName(), selection.pool,
        MakeOutgoingRequest(selection).Add("nodeToSetIdentifier", NameForGrid(*search.spare)),
        selection.requester, selection.trace);
  }
  if (parts_.core.settings.processServices) {
    if (selection.freshTrace) selection.freshTrace->InfoPending();
    // The request has to be in the queue first, because ScaleOutForQueue counts queued requests to
    // find the total. If it was not queued, no scale-out is asked for.
    if (parts_.queue.QueueRequest(selection.requester, selection.pool, selection.criterion, selection.trace))
      parts_.launcher.ScaleOutForQueue(selection.pool);
    return;
  }

  Route& route = search.route;
  VisitCounters visited = VisitCounters::Read(selection.request);
  if (selection.resource) {
    // A pool without a resource cannot be launched here, so it skips this step and keeps the
    // distant hypervisor that the search may have found.
    ChooseRoute(selection, visited, route);
  } else if (route.target == kNowhere) {
    route.reason = "No pool resource";
  }

  // This constant is assigned only where the pool has a resource, on which SelectInPool depends.
  if (route.target == kHere) {
    if (selection.freshTrace) selection.freshTrace->InfoPending();
    // The result is passed on because GiveUp treats a failed start differently from a refusal.
    if (const ResultCode result = CreateOrScale(selection); result != kOk) GiveUp(selection, result);
    return;
  }
  LogRefused(selection, route.reason.empty() ? "excluded" : route.reason);
  if (route.target == kNowhere) return GiveUp(selection, kAborted);
  Forward(selection, route.target, visited);
}

JSON::JOStream NodeSelector::MakeOutgoingRequest(const Selection& selection) const {
  JSON::JOStream request(selection.request);
  // The first hypervisor writes the origin and later ones keep it. If A sends the request to B and
  // B to C, C still sees the requester of A and not B.
  if (!selection.request.Exist("origin")) request.Add("origin", NameForGrid(selection.requester));
  // The old value is removed first, so that the outgoing request holds the identifier of the
  // criterion once, or none when it is empty.
  addIfSet(request.Delete("identifier"), "identifier", selection.criterion.GetName());
  // The spare that an earlier round had in view.
  request.Delete("nodeToSetIdentifier");
  // Other hypervisors cannot tell that it came from a stranger, and would believe it.
  if (selection.requester.GetClient().IsWebSocket()) request.Delete("onBehalf");
  return request;
}

/// Records this visit, and completes `route` unless the search has settled it.
void NodeSelector::ChooseRoute(const Selection& selection, VisitCounters& visited, Route& route) {
  const HypervisorAddress& self = parts_.core.ownAddress;
  // Must run before the mark is set below, since it reads the mark of earlier visits. A marked
  // hypervisor counts as excluded again, so the mark lasts for the rest of the journey.
  std::string exclusion = FindExclusion(selection, visited);
  const bool excluded = !exclusion.empty();
  if (excluded) route.reason = std::move(exclusion);

  visited.SetMarked(self, excluded);
  // A request that keeps coming back is served here, so that it does not travel in circles.
  if (route.target == kNowhere && visited.WasRevisited(self)) route.target = kHere;
  visited.Increment(self);

  // This policy overrides even a route that the search has settled, because the request may not
  // leave this hypervisor.
  if (selection.criterion.GetPolicy() == SelectionPolicy::kOnlyMyHypervisor) {
    route.target = excluded ? kNowhere : kHere;
    return;
  }
  if (route.target != kNowhere) return;

  const PoolSettings& pool = selection.resource->settings;
  PoolLoadLimit ownLimit;
  // The grid weighs the hypervisors by the strategy of the pool and the visits recorded so far,
  // and may still return kNowhere. It reports through ownLimit whether this one is overloaded.
  route.target =
      parts_.grid.ChooseHypervisor(pool.criterion.GetStrategy(), parts_.core.settings.loadLevels, visited,
                                   makeResourceEstimate(&pool, &selection.criterion), ownLimit);
  if (ownLimit.IsExceeded()) route.reason = describeOverload(ownLimit);
  // An earlier, more exact reason is kept. The reason goes to the log even when the request is
  // then forwarded.
  if (route.reason.empty()) route.reason = kExcluded;
}

/// Why this hypervisor will not launch the node; empty when it would.
std::string NodeSelector::FindExclusion(const Selection& selection, const VisitCounters& visited) {
  const PoolResource& resource = *selection.resource;
  const CriterionImpl& criterion = selection.criterion;
  // Checks that need no measurement come first, and the first that applies gives the reason. For a
  // pool limited to 4 nodes that has them all, the load is not looked at.
  if (resource.IsFull())
    return fmt::format("Pool resource has reached maximum number of nodes ({})",
                       resource.settings.maxNumberOfNodes);
  if (!criterion.AllowsProcessCreation()) return "Can not create process (noProcess constraint)";
  if (parts_.pools.RefusesProcessCreation(selection.pool, selection.requester))
    return "Can not create process (websocket and restricted)";
  if (criterion.GetPolicy() == SelectionPolicy::kNotMyHypervisor) return "notMyHypervisor constraint";
  if (visited.IsMarked(parts_.core.ownAddress)) return kExcluded;
  if (parts_.core.runState.frozen) return "Hypervisor is freezed";

  // Measuring visits every node, so it is done only when the figures decide something.
  if (LoadMeter::ChecksLoad(&resource) || parts_.grid.CountHypervisors() > 1) parts_.load.ComputeLoad();
  const PoolLoadLimit limit =
      parts_.load.CheckLoad(&resource, makeResourceEstimate(&resource.settings, &criterion));
  return limit.IsExceeded() ? describeOverload(limit) : "";
}

void NodeSelector::Forward(const Selection& selection, uint32_t target, const VisitCounters& visited) {
  // Captures ids and names by value, because the callback may run after the selection and its
  // requester are gone. Both the node and its pending record are looked up afresh, and a missing
  // one is passed over.
  auto noteTravelling = [this, origin = selection.requester.GetId(), pool = selection.pool,
                         id = selection.criterion.GetUniqueId()] {
    const GraphNode* requester = parts_.graph.FindNodeById(origin);
    PendingRequest* pending = requester ? parts_.queue.FindPendingRequest(*requester, pool, id) : nullptr;
    if (pending) pending->travelling = true;
  };
  dispatchToHypervisor(parts_.core, parts_.grid, target, MakeOutgoingRequest(selection), visited,
                       selection.trace, std::move(noteTravelling));
}

ResultCode NodeSelector::CreateOrScale(const Selection& selection) {
  const std::string& identifier = selection.criterion.GetName();
  // An identifier must be unique in the grid and tenant limits span all hypervisors, so neither
  // can be settled here alone.
  if (!identifier.empty() || HasTenantLimits(selection.requester)) {
    parts_.coordinator.StartScaleRequest(identifier, selection.pool, MakeOutgoingRequest(selection),
                                         selection.requester, selection.trace);
    // Means that the scale request is under way, not that a node exists.
    return kOk;
  }
  // A request without identifier or tenant limits needs no agreement, so a node is sought or
  // launched directly.
  const Placement placement = SelectInPool(selection);
  if (failed(placement.result)) LogRefused(selection, "Scaling failed: " + placement.reason);
  return placement.result;
}

/// Leaves the request to the queue of the requester's hypervisor, which refuses it after a failed launch.
void NodeSelector::GiveUp(const Selection& selection, ResultCode failure) {
  CriterionImpl criterion = selection.criterion;
  // After a failed start the request may no longer create processes, which keeps it from launching
  // the same failing command again and again. A mere refusal leaves that right, as room may appear
  // later.
  if (failure == kFail) criterion.WithoutProcessCreation();

  // The queue of a distant requester is elsewhere, so the changed criterion travels back to its
  // origin.
  if (selection.requester.IsDistant()) {
    JSON::JOStream answer = makeMessage("answerAutoScalingError");
    criterion.Serialize(answer.Add("origin", NameForGrid(selection.requester)).Add("pool", selection.pool));
    return parts_.grid.SendToOrigin(answer, selection.trace);
  }
  // Limited to the first pass, so that a request that returns does not ask for the same scaling
  // each time.
  if (!selection.resource && selection.freshTrace) parts_.elasticScaling.RequestScaleFrom0(selection.pool);
  // Not by way of a message: a node that came free in between would find the queue empty.
  parts_.queue.QueueRequest(selection.requester, selection.pool, criterion, selection.trace);
}

Placement NodeSelector::SelectInPool(const Selection& selection) {
  PoolResource& resource = *selection.resource;
  // Room and tenant share are checked ahead of the search, so a refusal here also holds back an
  // existing node.
  if (Placement room = parts_.launcher.CheckRoom(resource); room.result != kOk) return room;
  if (Placement share = CheckTenantLimits(selection); share.result != kOk) return share;

  GraphNode* node = FindMatch(selection, IdentifierRule::kStrict);
  // A distant node is of no use here, as this method serves the request with a node of this
  // hypervisor.
  if (!node || node->IsDistant()) {
    const PoolIndex* nodes = parts_.graph.FindPool(selection.pool);
    // A local node already bears this identifier although the search did not offer it. Launching
    // now would create a second one with the same name.
    if (nodes && nodes->FindLocalByIdentifier(selection.criterion.GetName()))
      return {kAborted, "Found non-distant node"};
    // Load matters for a new process alone, so a node that was found is handed over without this
    // check.
    if (Placement load = parts_.launcher.CheckLoad(resource, selection.criterion); load.result != kOk)
      return load;

    node = parts_.launcher.LaunchNode(resource, selection.pool, selection.criterion, &selection.requester,
                                      selection.trace);
    // Distinct from a refusal: GiveUp reads this result as a failed start and bars further process
    // creation.
    if (!node) return {kFail, ""};
  }
  HandOver(selection, *node);
  return {};
}

bool NodeSelector::HasTenantLimits(const GraphNode& requester) const {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  // A limit of zero or less is switched off. Without an identity there is nothing to count by, so
  // callers that get true may use the connection infos without a null check.
  return (settings.maxNodesByTenant > 0 || settings.maxNodesByTenantByUser > 0) &&
         requester.GetClient().GetConnectionInfos();
}

/// The request carries the counts of the other hypervisors.
Placement NodeSelector::CheckTenantLimits(const Selection& selection) const {
  if (!HasTenantLimits(selection.requester)) return {};
  const auto identity = selection.requester.GetClient().GetConnectionInfos();
  const TenantNodeCounts ours =
      parts_.coordinator.CountNodesByTenant(identity->StdCASUser(), identity->StdTenantId());
  const HypervisorSettingsImpl& settings = parts_.core.settings;

  const struct {
    std::string_view scope;
    int64_t count;
    int maximum;
  } limits[] = {
      {"by tenant", int64_t{ours.byTenant} + selection.request.ReadInt32("nbByTenant"),
       settings.maxNodesByTenant},
      {"by tenant by user", int64_t{ours.byTenantByUser} + selection.request.ReadInt32("nbByTenantByUser"),
       settings.maxNodesByTenantByUser},
  };
  for (const auto& [scope, count, maximum] : limits) {
    // The new node would be one more, so reaching the maximum already refuses. With a maximum of
    // 5, 2 nodes here and 3 elsewhere give 5 and are refused, while 2 and 2 pass.
    if (maximum < 1 || count < maximum) continue;
    // A request without an identifier is free to try another hypervisor, whereas one with an
    // identifier is refused outright.
    return {selection.criterion.GetName().empty() ? kNothingDone : kAborted,
            fmt::format("The number of nodes {} exceeds the maximum ({} >= {})", scope, count, maximum)};
  }
  return {};
}

JSON::JOStream NodeSelector::NameForGrid(const GraphNode& node) const {
  JSON::JOStream name;
  parts_.grid.WriteHypervisorInfo(node.GetId(), name);
  return name;
}

void NodeSelector::LogAccepted(const Selection& selection) const {
  // Leaves early to save building the name and the address text when nothing is logged.
  if (!Log::isEnabled()) return;
  Log::qzSelectAccepted(selection.trace, selection.pool,
                        selection.requester.MakeUniqueName(selection.criterion),
                        parts_.core.ownAddress.ToString());
}

void NodeSelector::LogRefused(const Selection& selection, std::string_view reason) const {
  logSelectRefused(parts_.core, selection.requester, selection.pool, selection.criterion, reason,
                   selection.trace);
}

}  // namespace QZ
