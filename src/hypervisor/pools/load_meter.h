#pragma once

#include "hypervisor/grid/hypervisor_load_info.h"

namespace QZ {

class HypervisorGrid;
class NodeGraph;
class PoolScheduler;
class PoolTable;
class Simulation;
class StopController;
struct HypervisorCore;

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

  explicit LoadMeter(const Needs& needs);
  ~LoadMeter();

  /// Measures now, and stores the record as that of our own grid entry.
  HypervisorLoadInfo ComputeLoad();

 private:
  Needs parts_;
};

}  // namespace QZ
