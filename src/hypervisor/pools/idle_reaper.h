#pragma once

namespace QZ {

class GraphNode;
class GridCoordinator;
class NodeGraph;
class NodeLifecycle;
class PoolTable;
class ProcessSupervisor;
struct HypervisorCore;
struct UnjoinedLaunch;
struct PoolResource;

/// Ends the nodes whose idle time has run out, unless their pool needs them. Compute thread only.
class IdleReaper {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    NodeLifecycle& lifecycle;
    PoolTable& pools;
    GridCoordinator& coordinator;
    ProcessSupervisor& processes;
  };

  explicit IdleReaper(const Needs& needs) : parts_(needs) {}

  /// The idle timer of `node` has fired. True when the node has been ordered to stop; one that had not yet
  /// connected is removed instead, and the reference is then invalid.
  bool HandleCheckTimeout(GraphNode& node);
  /// Reports, once, each process launched for a pool whose node has not joined it within its join time (the
  /// pool's time-out, and at least a minute), ends it, and forgets the vertex that waited for it.
  void EndUnjoinedLaunches(double now);

 private:
  bool IsNeeded(const GraphNode& node, const PoolResource& resource) const;
  void ScheduleProcessCheck(const GraphNode& node, const PoolResource* resource);
  void ScaleIn(const GraphNode& node, const PoolResource* resource);
  void ReportUnjoined(const UnjoinedLaunch& launch);

  Needs parts_;
};

}  // namespace QZ
