/*
 * Turns machine measurements, waiting requests and pool sizes into the load record of this
 * hypervisor. ComputeLoad gathers the parts and stores the result in the grid, from which
 * CheckLoad later reads it back. CheckLoad therefore judges the last stored measurement and needs
 * a ComputeLoad before it to be current.
 */
#include "hypervisor/pools/load_meter.h"

#include <algorithm>

#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/monitoring/simulation.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/pools/stop_controller.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "system/system_information.h"

namespace QZ {
namespace {

// Such a pool cannot grow, so it adds neither backlog nor fill to the load.
bool hasFixedSize(const PoolSettings& pool) { return pool.minNumberOfNodes == pool.maxNumberOfNodes; }

/// The waiting requests for each node that the pool may have, or, without a limit, for each that it has.
double backlogOf(const PoolResource& resource, int32_t pending) {
  const int32_t limit = resource.settings.maxNumberOfNodes;
  const int32_t size = limit == HypervisorSettings::defaultMaxNumberOfNodes ? resource.nodeCount : limit;
  // With a limit of 10, 5 waiting requests give 0.5. Without a limit, 2 requests for 4 existing
  // nodes also give 0.5, and a pool with no nodes gives 0 rather than a division by zero.
  return size > 0 && !hasFixedSize(resource.settings) ? static_cast<double>(pending) / size : 0;
}

}  // namespace

HypervisorLoadInfo LoadMeter::ComputeLoad() {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  HypervisorLoadInfo load = MeasureMachine();
  // Memory that nodes have yet to take up is deducted first, because RamPercent below must already
  // reflect it.
  for (const GraphNode* node : parts_.graph.Nodes())
    load.availableMemory = node->DeductPendingMemory(load.availableMemory);
  load.hypervisorLoad = settings.loadLevels.LoadFraction(load.cpuLoad, load.RamPercent(0));

  const double backlog = AddBacklogs(load.nodesLoadPerPool);
  const double fill = AddFills(load.nodesLoadPerPool);
  // The two maxima may come from different pools: a fill of 0.8 in one, a backlog of 0.5 in
  // another and a port occupancy of 0.3 give 0.8 + 0.5 = 1.3.
  load.nodesLoad = std::max(fill, settings.GetWebPortOccupancy()) + backlog;

  load.hasNodes = parts_.stop.HasConnectedNodes();
  load.freeze = parts_.core.runState.frozen;
  load.podDefVersion = settings.podDefVersion;
  parts_.grid.SetOwnLoad(load);
  return load;
}

HypervisorLoadInfo LoadMeter::MeasureMachine() {
  HypervisorLoadInfo load;
  if (const std::optional<SimulatedLoad> simulated = parts_.simulation.GetLoad()) {
    load.cpuLoad = simulated->cpuLoad;
    load.availableMemory = simulated->availableMemoryInMB;
    load.totalMemory = simulated->totalMemoryInMB;
  } else {
    load.cpuLoad = cpu_.GetLoadAverage();
    getPhysicalMemoryInMB(load.availableMemory, load.totalMemory);
  }
  return load;
}

double LoadMeter::AddBacklogs(LoadPerPool& loads) const {
  double largest = 0;
  for (const auto& [pool, pending] : parts_.scheduler.CountPendingPerPool()) {
    const PoolResource* resource = parts_.pools.FindPoolResource(pool);
    // Requests for a pool without a resource have no size to be measured against, so they are left
    // out.
    if (!resource || resource->settings.internal) continue;
    const double backlog = backlogOf(*resource, pending);
    loads[pool] += backlog;
    largest = std::max(largest, backlog);
  }
  return largest;
}

double LoadMeter::AddFills(LoadPerPool& loads) const {
  double largest = 0;
  for (const auto& [pool, resource] : parts_.pools.All()) {
    const PoolSettings& settings = resource.settings;
    // The test for 0 also protects the division below.
    if (settings.internal || settings.maxNumberOfNodes == 0 || hasFixedSize(settings)) continue;
    const double fill = static_cast<double>(resource.nodeCount) / settings.maxNumberOfNodes;
    // Added to the backlog already there, so a pool's own figure can exceed 1.
    loads[pool] += fill;
    largest = std::max(largest, fill);
  }
  return largest;
}

bool LoadMeter::ChecksLoad(const PoolResource* resource) {
  // A null resource counts as checked, so an unknown pool is held to the load limits.
  return !resource ||
         (resource->settings.criterion.GetStrategy().IsV2Strategy() && !resource->settings.ignoreOverload);
}

PoolLoadLimit LoadMeter::CheckLoad(const PoolResource* resource, MemoryEstimate estimate) const {
  if (!ChecksLoad(resource)) return {};
  const GridPeer own = parts_.grid.OwnPeer();
  // The estimates are added to the percentages only for this judgement; the stored record stays
  // unchanged.
  return parts_.core.settings.loadLevels.Evaluate(own.load.cpuLoad, own.load.RamPercent(estimate.memoryInMB),
                                                  own.GpuPercent(estimate.gpuMemoryInMB), /*hasNodes=*/true);
}

}  // namespace QZ
