#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <qz/core/result_code.h>

namespace QZ {

class CriterionImpl;
class GraphNode;
class GridCoordinator;
class LoadMeter;
class NodeGraph;
class NodeLifecycle;
class PendingRequestTable;
class PoolTable;
class ProcessSupervisor;
class TraceContext;
struct HypervisorCore;
struct PoolResource;

/// What came of an attempt to have a node on this hypervisor.
struct Placement {
  /// `kNothingDone` means that another hypervisor should be tried, `kAborted` a refusal, and `kFail` that the
  /// process could not be started.
  ResultCode result = kOk;
  /// Why not, for the log.
  std::string reason;
};

/// Adds nodes to the pools of this hypervisor: it starts their processes or, under process services, asks
/// the external scaler for them. Compute thread only.
class NodeLauncher {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    NodeLifecycle& lifecycle;
    PoolTable& pools;
    ProcessSupervisor& processes;
    LoadMeter& load;
    GridCoordinator& coordinator;
    const PendingRequestTable& requests;
  };

  explicit NodeLauncher(const Needs& needs) : parts_(needs) {}

  /// Whether the state of the hypervisor and the size of the pool allow another node.
  Placement CheckRoom(const PoolResource& resource) const;
  /// Whether the last measured load allows the node that `criterion` asks for.
  Placement CheckLoad(const PoolResource& resource, const CriterionImpl& criterion) const;
  /// Starts a process and enters the node that it will bring, without any check. `requester` may be null.
  /// Null, and reported, when it cannot be started.
  GraphNode* LaunchNode(PoolResource& resource, const std::string& pool, const CriterionImpl& criterion,
                        const GraphNode* requester, const TraceContext& trace);

  /// Restores the pool's minimum of nodes and of free nodes, unless the hypervisor is frozen.
  void KeepMinimum(PoolResource& resource, const std::string& pool, const TraceContext& trace);
  /// Asks the external scaler for enough nodes to serve the pool's queue and keep its minima.
  void ScaleOutForQueue(std::string_view pool);

 private:
  int32_t CountMissingNodes(const PoolResource& resource, std::string_view pool) const;
  std::string DescribeDemand(std::string_view cause, const PoolResource& resource,
                             std::string_view pool) const;

  Needs parts_;
};

}  // namespace QZ
