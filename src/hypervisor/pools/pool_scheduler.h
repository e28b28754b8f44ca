#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <qz/core/json/jostream.h>
#include <qz/core/result_code.h>

#include "hypervisor/graph/node_graph.h"
#include "hypervisor/pools/idle_reaper.h"
#include "hypervisor/pools/node_launcher.h"
#include "hypervisor/pools/node_selector.h"
#include "hypervisor/pools/request_queue.h"

namespace QZ {

class MessageRouter;
struct IncomingMessage;

/// Matches the demand for nodes with their supply. It is the queue of waiting requests, and sets the
/// selector, the launcher and the reaper to work as requests arrive and nodes come free or leave. Compute
/// thread only.
class PoolScheduler final : public GraphListener, public RequestQueue {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    ConnectionBroker& broker;
    NodeLifecycle& lifecycle;
    PoolTable& pools;
    ProcessSupervisor& processes;
    LoadMeter& load;
    HypervisorGrid& grid;
    GridCoordinator& coordinator;
    ElasticScaling& elasticScaling;
    Monitoring& monitoring;
  };

  explicit PoolScheduler(const Needs& needs);

  /// "id?", "chooseHypervisor", "dispatch", "answerAutoScalingError", "checkDispatch" and
  /// `GraphNode::kIdleTimer`.
  void AddRoutes(MessageRouter& router);

  /// Runs the selection again for a request that `requester` made earlier, as "dispatch" does. Nothing
  /// happens for one that has been answered or withdrawn since.
  void SelectAgain(GraphNode& requester, const IncomingMessage& message);
  /// Hands over or launches a node of this hypervisor. `kNothingDone` means that another hypervisor should
  /// be tried, `kAborted` a refusal, `kFail` that the process could not be started.
  ResultCode TrySelectInPool(PoolResource& resource, const CriterionImpl& criterion, std::string_view pool,
                             const JSON::JIStream& request, GraphNode* requester, const TraceContext& trace);
  /// Restores the minimum of nodes and of free nodes of every pool.
  void LaunchNodes(const TraceContext& trace);
  /// Ends the processes launched for pools whose nodes have not joined in time.
  void EndUnjoinedLaunches(double now);

  void RecheckPendingForClient(GraphNode& node, bool reduced) override;
  void OnNodeLeaving(GraphNode& node) override;

 private:
  GraphNode* FindOrigin(const JSON::JIStream& request) const;
  bool IsSettled(const GraphNode& requester, std::string_view pool, const CriterionImpl& criterion);
  void HandleId(GraphNode& requester, const IncomingMessage& message);
  void HandleDispatch(const IncomingMessage& message);
  void HandleAutoScalingError(const IncomingMessage& message);
  void HandleCheckTimeout(const IncomingMessage& message);

  Needs parts_;
  NodeLauncher launcher_;
  NodeSelector selector_;
  IdleReaper reaper_;
};

}  // namespace QZ
