/*
 * Adds nodes to the pools of this hypervisor, either by starting their processes itself or by
 * naming a wanted total to the grid coordinator. CheckRoom and CheckLoad judge whether one more
 * node may come; LaunchNode checks nothing, so callers ask these two first. KeepMinimum runs the
 * three in a loop, while ScaleOutForQueue goes through the coordinator alone. Both size their
 * demand with CountMissingNodes, which weighs the settings of the pool against the node count of
 * its resource and the free nodes in the graph.
 */
#include "hypervisor/pools/node_launcher.h"

#include <fmt/format.h>

#include <algorithm>

#include <qz/core/json/jistream.h>

#include "auth/connection_infos.h"
#include "hypervisor/graph/candidate_matching.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/grid_coordinator.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/nodes/node_lifecycle.h"
#include "hypervisor/pools/load_meter.h"
#include "hypervisor/pools/pending_request_table.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/forwarders.h"

namespace QZ {
namespace {

ExecuteAutoScalingOptions fillInLauncher(const PoolSettings& settings, const std::string& pool,
                                         const CriterionImpl& criterion, const GraphNode* requester) {
  // There is no requester when a node is launched to keep a minimum, and a client may come without
  // an identity. Both cases pass empty strings as user and tenant.
  const auto identity = requester ? requester->GetClient().GetConnectionInfos() : nullptr;
  const MemoryEstimate estimate = makeResourceEstimate(&settings, &criterion);
  // Works on a copy, because the modifiers belong to this one launch while the settings of the
  // pool serve later ones too.
  ExecuteAutoScalingOptions launcher = settings.launcher;
  launcher.ApplyModifiers(pool, criterion.GetName(), settings.limitConnectionToFirstCASUser,
                          settings.limitConnectionToFirstTenant, estimate.memoryInMB, estimate.gpuMemoryInMB,
                          identity ? identity->StdCASUser() : "", identity ? identity->StdTenantId() : "",
                          criterion.GetCmdLine());
  return launcher;
}

/// The least time that a launched process has to bring its node. Joining has nothing to do with idling: a
/// pool that stops its idle nodes after a few seconds may have workers that take longer to start, such as a
/// virtual machine, a program with large imports or a container, and a launcher that starts its worker
/// detached ends at once while the worker is still starting.
constexpr double kMinJoinTimeInSeconds = 60;

/// How long a launched process may take to bring its node: the pool's time-out, and at least
/// kMinJoinTimeInSeconds.
double joinTimeOf(const PoolSettings& settings) {
  // A time-out of 10 seconds gives 60 here, one of 300 seconds stays 300.
  return std::max<double>(settings.criterion.GetTimeoutInSeconds(), kMinJoinTimeInSeconds);
}

}  // namespace

Placement NodeLauncher::CheckRoom(const PoolResource& resource) const {
  // The order decides the result: a frozen hypervisor answers kNothingDone even when its pool is
  // full as well, so that another one can be tried.
  if (parts_.core.runState.frozen) return {kNothingDone, "Hypervisor is frozen"};
  if (resource.IsFull()) {
    return {kAborted, fmt::format("Pool resource has reached max number of nodes ({})",
                                  resource.settings.maxNumberOfNodes)};
  }
  if (parts_.core.runState.stopSeed != 0) return {kAborted, "seed"};
  return {};
}

Placement NodeLauncher::CheckLoad(const PoolResource& resource, const CriterionImpl& criterion) const {
  const PoolLoadLimit limit =
      parts_.load.CheckLoad(&resource, makeResourceEstimate(&resource.settings, &criterion));
  return limit.IsExceeded() ? Placement{kAborted, limit.ToString()} : Placement{};
}

GraphNode* NodeLauncher::LaunchNode(PoolResource& resource, const std::string& pool,
                                    const CriterionImpl& criterion, const GraphNode* requester,
                                    const TraceContext& trace) {
  // The id is drawn before the start, because the process is told it through its environment:
  // number 7 in pool "a" becomes "a:7".
  const ClientId id = parts_.lifecycle.NextClientId();
  Log::qzNodeAutoscaled(pool, clientIdNumber(id));
  ExecuteAutoScalingOptions launcher = fillInLauncher(resource.settings, pool, criterion, requester);
  launcher.AddEnvironmentVariable("QZ_NODE_INDEX", fmt::format("{}:{}", pool, clientIdNumber(id)));
  std::optional<NodeProcess> process = parts_.processes.ExecuteNode(launcher, pool, resource, trace);
  if (!process) return nullptr;

  // Counted after the process has started, so a failed start takes no place from the maximum that
  // CheckRoom compares with.
  resource.IncrementNodeCount();
  // Needs the whole process record, so it comes before the container name is moved out of it
  // below.
  parts_.processes.AwaitNode(*process, pool, id, joinTimeOf(resource.settings));
  const JSON::JIStream names(JSON::JOStream().Add("pool", pool).Add("identifier", criterion.GetName()));
  return parts_.lifecycle.RegisterNode(
      GraphNode::Launched(parts_.core, id, names,
                          {.pid = process->pid,
                           .processUid = std::move(process->containerName),
                           .commandLine = criterion.GetCmdLine(),
                           .estimate = makeResourceEstimate(nullptr, &criterion)}));
}

void NodeLauncher::KeepMinimum(PoolResource& resource, const std::string& pool, const TraceContext& trace) {
  const int32_t missing = CountMissingNodes(resource, pool);
  if (missing == 0 || parts_.core.runState.frozen) return;
  if (parts_.core.settings.processServices) {
    // The coordinator is given a total, not an increase: with 3 nodes counted and 2 missing it is
    // asked for 5.
    return parts_.coordinator.RequestScaleOut(resource.nodeCount + missing, pool,
                                              DescribeDemand("LaunchNodes", resource, pool));
  }
  const CriterionImpl anyNode;
  for (int32_t i = 0; i < missing; ++i) {
    // Asked again before each launch, since LaunchNode raises the node count and the pool may
    // become full halfway. The first refusal ends the loop and leaves the remainder missing.
    if (CheckRoom(resource).result != kOk || CheckLoad(resource, anyNode).result != kOk) return;
    LaunchNode(resource, pool, anyNode, nullptr, trace);
  }
}

void NodeLauncher::ScaleOutForQueue(std::string_view pool) {
  const PoolResource* resource = parts_.pools.FindPoolResource(pool);
  if (!resource) return;
  // With 3 nodes in the graph, 2 queued requests and 1 missing node, the total asked for is 6.
  const int32_t wanted = parts_.graph.CountPoolNodes(pool).nodes + parts_.requests.CountQueued(pool) +
                         CountMissingNodes(*resource, pool);
  parts_.coordinator.RequestScaleOut(wanted, pool, DescribeDemand("selectpending", *resource, pool));
}

int32_t NodeLauncher::CountMissingNodes(const PoolResource& resource, std::string_view pool) const {
  // Takes the larger shortage, not the sum, because one new node helps both. With minima of 5
  // nodes and 4 free ones, 3 counted and 1 free, the shortages are 2 and 3, so 3 are missing. The
  // zero keeps a surplus from giving a negative number.
  return std::max({0, resource.settings.minNumberOfNodes - resource.nodeCount,
                   resource.settings.minNumberOfAvailableNodes - parts_.graph.CountPoolNodes(pool).free});
}

std::string NodeLauncher::DescribeDemand(std::string_view cause, const PoolResource& resource,
                                         std::string_view pool) const {
  const PoolCounts counts = parts_.graph.CountPoolNodes(pool);
  return fmt::format("{} (minAvail={}, avail={}, nodes={}, pending={}, toLaunch={})", cause,
                     resource.settings.minNumberOfAvailableNodes, counts.free, counts.nodes,
                     parts_.requests.CountQueued(pool), CountMissingNodes(resource, pool));
}

}  // namespace QZ
