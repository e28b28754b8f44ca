#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "node/criterion_impl.h"
#include "transport/stranger_holdings.h"

namespace QZ {

class ConnectionInfos;
class GraphNode;
class SelectTrace;

/// A selection by a node of this hypervisor that has not been answered yet.
struct PendingRequest {
  GraphNode* requester = nullptr;
  std::string pool;
  CriterionImpl criterion;
  /// The requester's identity at the time, which may have been lent to it; null without one.
  std::shared_ptr<const ConnectionInfos> onBehalf;
  std::shared_ptr<SelectTrace> trace;
  double time = 0;

  /// The order of arrival, from 1. Set by the table.
  uint64_t number = 0;
  /// It waits for any node that suits it. Until then a launch or another hypervisor is expected to serve it.
  /// Set by the table.
  bool queued = false;
  /// Its selection has been ordered again since it was last queued.
  bool dispatchPosted = false;
  /// Another hypervisor has taken it over.
  bool travelling = false;
  /// What it counts among the strangers' waiting selections, given back when it is removed.
  StrangerHoldings::Claim held;
};

/// The pending requests of all nodes. No operation but `All` and the `Of...` lists gets slower with the
/// requests that it does not concern. A request stays where it is until it is removed.
class PendingRequestTable {
 public:
  void Add(PendingRequest request);
  void Remove(const PendingRequest& request);
  /// Puts the request in its pool's queue, in the place that its arrival gives it. False when it was there.
  bool Enqueue(PendingRequest& request);

  /// The requests made with that criterion, oldest first. A well-behaved node makes only one.
  std::vector<PendingRequest*> Find(const GraphNode& requester, std::string_view pool, int32_t criterionId);
  /// By pool, then oldest first.
  std::vector<PendingRequest*> OfRequester(const GraphNode& requester);
  std::vector<const PendingRequest*> OfRequester(const GraphNode& requester) const;
  /// Oldest first.
  std::vector<PendingRequest*> All();

  /// The oldest request in the pool's queue whose number is above `after`, or null. Walking a queue this way
  /// is safe while requests are removed.
  PendingRequest* NextQueued(std::string_view pool, uint64_t after) const;
  /// The same among those that ask for `identifier`, which may be empty.
  PendingRequest* NextQueuedFor(std::string_view pool, const std::string& identifier, uint64_t after) const;

  std::size_t CountQueued() const { return queuedCount_; }
  int32_t CountQueued(std::string_view pool) const;
  std::map<std::string, int32_t> CountQueuedPerPool() const;

 private:
  /// The requester's number in the graph, the criterion's id, and the request's own number.
  using Key = std::tuple<uint64_t, int32_t, uint64_t>;

  struct Queue {
    std::map<uint64_t, PendingRequest*> byAge;
    std::map<std::pair<std::string, uint64_t>, PendingRequest*> byIdentifier;
  };

  std::map<Key, PendingRequest> requests_;
  /// No queue is empty.
  std::map<std::string, Queue, std::less<>> queues_;
  std::size_t queuedCount_ = 0;
  uint64_t lastNumber_ = 0;
};

}  // namespace QZ
