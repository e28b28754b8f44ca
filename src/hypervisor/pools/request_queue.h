#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jostream.h>

#include "hypervisor/pools/balancer_table.h"
#include "hypervisor/pools/pending_request_table.h"

namespace QZ {

class ConnectionBroker;
class HypervisorGrid;
class NodeGraph;
class PoolTable;
class TraceContext;
struct HypervisorCore;

/// The selections that could not be answered at once, from their arrival until they are served, refused or
/// abandoned, and the balancers, which wait for every node of a pool. Compute thread only.
class RequestQueue {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    ConnectionBroker& broker;
    PoolTable& pools;
    HypervisorGrid& grid;
  };

  explicit RequestQueue(const Needs& needs);

  // Arrival.

  /// Notes a request that is being resolved, with the requester's present identity. It is not queued yet.
  /// A stranger's request counts among what strangers' waiting selections hold until it is removed; when
  /// it finds no room there it is not noted, and the reason is returned, in words for the peer and the
  /// operator. Empty when it is noted.
  [[nodiscard]] std::string AddPendingRequest(GraphNode& requester, std::string_view pool,
                                              const CriterionImpl& criterion,
                                              std::shared_ptr<SelectTrace> trace);
  /// Null when it has been answered or withdrawn.
  PendingRequest* FindPendingRequest(const GraphNode& requester, std::string_view pool, int32_t criterionId);
  /// Lets a pending request wait for a node, or refuses it when it may not. True when it has newly joined the
  /// queue; one that was there already will be dispatched again.
  bool QueueRequest(GraphNode& requester, std::string_view pool, const CriterionImpl& criterion,
                    const TraceContext& trace);
  /// Introduces every node of `pool`, now and later, to `requester`.
  void AddBalancerPool(GraphNode& requester, std::string_view pool);

  // Service.

  /// Offers `node` to the balancers of its pool and to the requests that wait for it, oldest first.
  void ServePending(GraphNode& node);
  /// The same; if `node` is still available, the linked hypervisors are invited to send their requests.
  void CheckDispatch(GraphNode& node);
  /// Gives `candidate` to the pending request `criterionId` of `requester`, queued or not: links the two and
  /// answers the request. Without `checkAvailable` the candidate has been reserved for it. True when the
  /// requester was given the node.
  bool GiveToPendingRequest(GraphNode& requester, GraphNode& candidate, int32_t criterionId,
                            bool checkAvailable);

  // Trying again. A queued request is dispatched once, and again only after it has come back to the queue.

  /// Posts "dispatch" for the queued requests: of all pools, or of one.
  void DispatchPending();
  void DispatchPending(std::string_view pool);
  /// `node` no longer takes up a place in its pool: dispatches the requests that could use that place.
  void DispatchInPlaceOf(const GraphNode& node);
  /// A hypervisor has left the grid, perhaps with requests of ours: all that are abroad start afresh.
  void RecallTravelling();

  // The other ends.

  /// Refuses the request of `requester` that has the unique id of `criterion`.
  void RefusePending(GraphNode& requester, std::string_view pool, const CriterionImpl& criterion,
                     std::string_view reason);
  /// Refuses everybody's requests for `pool`.
  void RefuseAllPending(std::string_view pool, std::string_view reason);
  /// Refuses the queued requests whose time-out has passed.
  void ExpirePendingRequests(double now);
  /// Forgets all that `requester` waits for, without telling it.
  void AbortAll(const GraphNode& requester);

  // Reports.

  const PendingRequestTable& GetRequests() const { return requests_; }
  /// Queued requests outside the reserved pools: of one node, and of all by pool.
  int32_t CountPendingRequests(const GraphNode& requester) const;
  std::map<std::string, int32_t> CountPendingPerPool() const;
  /// One object for each queued request of `requester`.
  std::vector<JSON::JOStream> WritePendingRequests(const GraphNode& requester, bool excludeReserved) const;

 private:
  class CheckDispatchResults;

  void RefuseToQueue(GraphNode& requester, std::string_view pool, const CriterionImpl& criterion,
                     std::string_view reason, const TraceContext& trace);
  void IntroduceToBalancer(GraphNode& node, GraphNode& balancer);
  bool Serve(PendingRequest& request, GraphNode& node, bool countUse);
  void DispatchToName(const GraphNode& spare);
  void Dispatch(PendingRequest& request);
  void PostDispatch(PendingRequest& request);
  void Refuse(const PendingRequest& request, std::string_view reason);
  void CountUsage(const PendingRequest& request, std::string_view counter);

  Needs parts_;
  /// Outlives the requests, whose claims it counts.
  StrangerHoldings strangerSelections_;
  PendingRequestTable requests_;
  BalancerTable balancers_;
  /// The pools for which an invitation to the linked hypervisors is under way.
  std::set<std::string> inviting_;
};

/// Logs that this hypervisor does not serve the request, for now or for good.
void logSelectRefused(const HypervisorCore& core, const GraphNode& requester, std::string_view pool,
                      const CriterionImpl& criterion, std::string_view reason, const TraceContext& trace);

}  // namespace QZ
