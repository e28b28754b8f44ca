#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jostream.h>
#include <qz/core/result_code.h>

#include "hypervisor/graph/node_graph.h"

namespace QZ {

class ConnectionBroker;
class CriterionImpl;
class ElasticScaling;
class GridCoordinator;
class HypervisorGrid;
class LoadMeter;
class MessageRouter;
class Monitoring;
class NodeLifecycle;
struct PoolResource;
class PoolTable;
class ProcessSupervisor;
class TraceContext;
struct HypervisorCore;
struct IncomingMessage;

/// Answers each request for a node by handing one over, launching one, passing the request on, queueing it
/// or refusing it. Owns the selection cursors, the waiting requests and the balancers. Compute thread only.
class PoolScheduler final : public GraphListener {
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
  ~PoolScheduler();

  /// "id?", "chooseHypervisor", "dispatch", "answerAutoScalingError", "checkDispatch" and "checkTimeout".
  void AddRoutes(MessageRouter& router);

  /// Runs the selection again for a request that `requester` made earlier, as "dispatch" does.
  void SelectAgain(GraphNode& requester, const IncomingMessage& message);
  /// Hands over or launches a node of this hypervisor. `kNothingDone` means that another hypervisor should
  /// be tried, `kAborted` a refusal, `kFail` that the process could not be started.
  ResultCode TrySelectInPool(PoolResource& resource, const CriterionImpl& criterion, std::string_view pool,
                             const JSON::JIStream& request, GraphNode* requester, const TraceContext& trace);
  /// Restores the minimum of nodes and of free nodes of every pool.
  void LaunchNodes(const TraceContext& trace);

  /// Offers `node` to the balancers of its pool and to the requests that wait for it, oldest first.
  void ServePending(GraphNode& node);
  /// The same; if `node` is still available, the linked hypervisors are invited to send their requests.
  void CheckDispatch(GraphNode& node);
  /// Gives `candidate` to the request `criterionId` of `requester`, or to all its queued requests that match.
  /// True when the requester was given the node.
  bool GetIdAndConnectWithIfNeeded(GraphNode& requester, GraphNode& candidate,
                                   std::optional<int32_t> criterionId, bool checkAvailable);
  /// Introduces every node of `pool`, now and later, to `requester`.
  void AddBalancerPool(GraphNode& requester, std::string_view pool);

  /// Refuses the request of `requester` that has the unique id of `criterion`.
  void RefusePending(GraphNode& requester, std::string_view pool, const CriterionImpl& criterion,
                     std::string_view reason);
  /// Refuses everybody's requests for `pool`.
  void RefuseAllPending(std::string_view pool, std::string_view reason);
  /// Refuses the queued requests whose time-out has passed.
  void ExpirePendingRequests(double now);
  /// Posts "dispatch" for each queued request that has not had one since it was queued.
  void DispatchPending();

  /// Queued requests outside the reserved pools: of one node, and of all by pool.
  int32_t CountPendingRequests(const GraphNode& requester) const;
  std::map<std::string, int32_t> CountPendingPerPool() const;
  /// One object for each queued request of `requester`.
  std::vector<JSON::JOStream> WritePendingRequests(const GraphNode& requester, bool excludeReserved) const;

  void RecheckPendingForClient(GraphNode& node, bool reduced) override;
  void OnNodeLeaving(GraphNode& node) override;

 private:
  Needs parts_;
};

}  // namespace QZ
