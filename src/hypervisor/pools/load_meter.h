#pragma once

#include <qz/system/cpu.h>

#include "hypervisor/graph/memory_estimate.h"
#include "hypervisor/grid/hypervisor_load_info.h"
#include "hypervisor/settings/load_levels.h"

namespace QZ {

class HypervisorGrid;
class NodeGraph;
class PoolScheduler;
class PoolTable;
class Simulation;
class StopController;
struct HypervisorCore;
struct PoolResource;

/// Measures how busy this hypervisor and its machine are. Compute thread only.
class LoadMeter {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    PoolTable& pools;
    PoolScheduler& scheduler;
    HypervisorGrid& grid;
    StopController& stop;
    Simulation& simulation;
  };

  explicit LoadMeter(const Needs& needs) : parts_(needs) {}

  /// Measures now, and stores the record as that of our own grid entry.
  HypervisorLoadInfo ComputeLoad();

  /// Whether the pool's launches depend on the load. `resource` may be null.
  static bool ChecksLoad(const PoolResource* resource);
  /// Judges the last measure with `estimate` added. Never exceeded for a pool that does not check the load.
  PoolLoadLimit CheckLoad(const PoolResource* resource, MemoryEstimate estimate) const;

 private:
  using LoadPerPool = decltype(HypervisorLoadInfo::nodesLoadPerPool);

  HypervisorLoadInfo MeasureMachine();
  // Each adds its share to every pool's figure and returns the largest share.
  double AddBacklogs(LoadPerPool& loads) const;
  double AddFills(LoadPerPool& loads) const;

  Needs parts_;
  Cpu cpu_;
};

}  // namespace QZ
