/*
 * Decides what happens when a node's idle time runs out, and clears up after launched processes
 * that never joined. HandleCheckTimeout checks the deadline and the pool's needs, arranges for the
 * process or pod to end, and then stops or removes the node. EndUnjoinedLaunches takes its list
 * from the process supervisor and removes the vertices still waiting.
 */
#include "hypervisor/pools/idle_reaper.h"

#include <fmt/format.h>

#include <qz/core/clock.h>

#include "core/json/optional_members.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/grid_coordinator.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/nodes/node_lifecycle.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/process_watch.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "system/command_line.h"
#include "system/processes.h"

namespace QZ {
namespace {

/// How long a process may take to end after its node was told to stop.
constexpr double kProcessGraceInSeconds = 300;

}  // namespace

bool IdleReaper::HandleCheckTimeout(GraphNode& node) {
  // A timer that was cancelled too late finds no deadline, or that of a later idle period.
  const std::optional<double> deadline = node.GetIdleDeadline();
  if (!deadline || getCurrentTime() < *deadline) return false;

  const PoolResource* resource = parts_.pools.FindPoolResource(node.GetPool());
  if (resource && IsNeeded(node, *resource)) {
    // Without a deadline, a timer that fires later for this idle period does nothing.
    node.CancelIdleTimeout();
    return false;
  }

  if (parts_.core.settings.processServices) {
    ScaleIn(node, resource);
  } else {
    ScheduleProcessCheck(node, resource);
  }
  // This comes after the steps above because they still read the node, which RemoveClient
  // invalidates. The false tells the caller that no stop was ordered.
  if (node.IsLaunching()) {
    parts_.lifecycle.RemoveClient(node.GetClient());
    return false;
  }
  parts_.lifecycle.AnnounceNodeGone(node);
  node.SendStop();
  return true;
}

void IdleReaper::EndUnjoinedLaunches(double now) {
  for (const UnjoinedLaunch& launch : parts_.processes.EndUnjoinedLaunches(now)) {
    ReportUnjoined(launch);
    GraphNode* vertex = parts_.graph.FindNodeById(launch.vertex);
    // The vertex may be gone, or no longer launching, by now; only one that is still waiting is
    // removed.
    if (vertex && vertex->IsLaunching()) parts_.lifecycle.RemoveClient(vertex->GetClient());
  }
}

void IdleReaper::ReportUnjoined(const UnjoinedLaunch& launch) {
  parts_.core.errors.PublishError(fmt::format(
      "The process {} (pid={}) launched for the pool {} has not joined it within {} seconds. {}\nCommand "
      "line: {}",
      commandLineProgram(launch.commandLine), launch.pid, launch.pool, launch.joinTimeInSeconds,
      launch.ended ? "The hypervisor has ended it." : "It has ended, and its node is no longer awaited.",
      launch.commandLine));
}

bool IdleReaper::IsNeeded(const GraphNode& node, const PoolResource& resource) const {
  // The node itself is among those counted, hence the <=. With a minimum of 2 nodes and 1
  // available, a free node is kept when the pool has 2 nodes, or has 3 of which 1 is free; with 3
  // nodes and 2 free it may go.
  return node.IsFree() && resource.KeepsMinimum() &&
         (resource.nodeCount <= resource.settings.minNumberOfNodes ||
          parts_.graph.CountPoolNodes(node.GetPool()).free <= resource.settings.minNumberOfAvailableNodes);
}

void IdleReaper::ScheduleProcessCheck(const GraphNode& node, const PoolResource* resource) {
  std::string name;
  // The check carries both name and pid, so none is scheduled when the name cannot be read.
  if (!node.HasSignallableProcess() || !getProcessName(node.GetPid(), name)) return;
  JSON::JOStream check = makeMessage(ProcessWatch::kProcessCheck);
  check.Add("name", name)
      .Add("pid", node.GetPid())
      .Add("forceKill", resource && resource->settings.forceKill);
  addIfSet(check, "containerId", node.GetIdentity().processUid);
  parts_.core.PostDelayedFor(makeClientId(0, node.GetPid()), check, kProcessGraceInSeconds);
}

void IdleReaper::ScaleIn(const GraphNode& node, const PoolResource* resource) {
  // Gives the reference below something to bind to when the pool is unknown; its default figures
  // are never shown, since `figure` prints "Unknown" instead.
  const PoolResource unknown{PoolSettings()};
  const PoolResource& pool = resource ? *resource : unknown;
  const auto figure = [&](int32_t value) { return resource ? std::to_string(value) : "Unknown"; };
  const std::string reason = fmt::format(
      "clientremoved (minAvail={}, nodes={}, minNodes={}, nbConnections={}, maxNumConnectionsPerNode={}, "
      "nodeIsAvailable={:d})",
      figure(pool.settings.minNumberOfAvailableNodes), figure(pool.nodeCount),
      figure(pool.settings.minNumberOfNodes), node.CountConnections(),
      figure(pool.settings.criterion.GetMaxNumConnectionsPerNode()), node.IsAvailable());
  parts_.coordinator.RequestScaleIn(node.GetPool(), reason, node.GetIdentity().podId);
}

}  // namespace QZ
