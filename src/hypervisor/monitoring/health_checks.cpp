/*
 * Answers short named probes with a text, for callers that want to know the hypervisor's state.
 * Run handles the probes about a single fact and the one command that drops a link; any other name
 * goes to CheckAtRest, which walks the graph and then the pools and returns the first thing that
 * is still busy.
 */
#include "hypervisor/monitoring/health_checks.h"

#include <algorithm>

#include "core/whole_number.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/monitoring/elastic_scaling.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/pools/pool_table.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

constexpr std::string_view kForgetLinkPrefix = "FORCE_RemoveHyp:";

std::string verdict(bool ok) { return ok ? "OK" : "Error"; }

// A node without an identifier or a known pool is never overbooked. The limit itself is allowed:
// with a maximum of 10, the eleventh connection is the first too many.
bool isOverbooked(const GraphNode& node, const PoolResource* resource) {
  return resource && !node.GetIdentifier().empty() &&
         node.CountConnections() > resource->settings.criterion.GetMaxNumConnectionsPerNode();
}

}  // namespace

std::string HealthChecks::Run(std::string_view check) {
  const HypervisorCore& core = parts_.core;
  if (check == "CHECK_HypervisorIsFrozen") return verdict(core.runState.frozen);
  if (check == "CHECK_HypervisorIsNotFrozen") return verdict(!core.runState.frozen);
  if (check == "CHECK_NumProcesses") return std::to_string(core.context.GetProcessRegistry().Count());
  if (check == "CHECK_RUNotRunning") return verdict(!parts_.elasticScaling.IsRollingUpgradeRunning());
  if (!check.starts_with(kForgetLinkPrefix)) return CheckAtRest(check);
  ForgetLink(check.substr(kForgetLinkPrefix.size()));
  return verdict(true);
}

// Only the port is given, so the link must be to a hypervisor whose address otherwise equals ours.
// "FORCE_RemoveHyp:7001" drops the one on port 7001.
void HealthChecks::ForgetLink(std::string_view port) {
  HypervisorAddress address = parts_.core.ownAddress;
  address.port = static_cast<uint32_t>(parseWholeNumber(std::string(port)));
  // The grid table always has our own entry.
  if (address != parts_.core.ownAddress) parts_.grid.RemovePeer(parts_.grid.FindNodeId(address));
}

std::string HealthChecks::CheckAtRest(std::string_view check) const {
  const bool countsPending = check == "CHECK_NumPendingConnections";
  int32_t pending = 0;
  for (const GraphNode* node : parts_.graph.Nodes()) {
    // Comes before the counting, so a node still being launched hides even the number of pending
    // connections.
    if (node->IsLaunching()) return "PreDeclared";
    pending += parts_.scheduler.CountPendingRequests(*node);
    // When the number itself is asked for, the walk goes on and adds up: nodes with 2 and 3
    // requests give "5".
    if (pending > 0 && !countsPending) return "PendingConnections";
    if (isOverbooked(*node, parts_.pools.FindPoolResource(node->GetPool())))
      return "MaxNumConnectionsPerNode";
  }
  if (countsPending) return std::to_string(pending);

  const auto hasNodes = [](const auto& pool) { return pool.second.nodeCount > 0; };
  if (check != "DO_NOT_CHECK_NumberOfNodesByHypervisor" &&
      std::ranges::any_of(parts_.pools.All(), hasNodes)) {
    return "NumberOfNodesByHypervisor not null";
  }
  return verdict(true);
}

}  // namespace QZ
