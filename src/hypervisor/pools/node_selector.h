#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include <qz/log/trace_context.h>

#include "hypervisor/graph/candidate_matching.h"
#include "hypervisor/pools/node_launcher.h"
#include "node/criterion_impl.h"

namespace QZ {

class ConnectionBroker;
class ElasticScaling;
class HypervisorGrid;
class Monitoring;
class RequestQueue;
class SelectTrace;
class VisitCounters;
struct IncomingMessage;
struct PoolLoadLimit;

/// One pass of a request through this hypervisor.
struct Selection {
  GraphNode& requester;
  const JSON::JIStream& request;
  std::string pool;
  CriterionImpl criterion;
  /// Null for a pool that nobody configures.
  PoolResource* resource = nullptr;
  TraceContext trace;
  /// Set on the first pass only, when the request comes straight from its requester.
  std::shared_ptr<SelectTrace> freshTrace;
};

/// Decides what becomes of a request for a node: it gets an existing one or a new one, goes to another
/// hypervisor, or is left to the queue. Compute thread only.
class NodeSelector {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    ConnectionBroker& broker;
    PoolTable& pools;
    LoadMeter& load;
    HypervisorGrid& grid;
    GridCoordinator& coordinator;
    ElasticScaling& elasticScaling;
    Monitoring& monitoring;
    RequestQueue& queue;
    NodeLauncher& launcher;
  };

  explicit NodeSelector(const Needs& needs) : parts_(needs) {}

  /// For the "id?" of a node of this hypervisor.
  void SelectNode(GraphNode& requester, const IncomingMessage& message);
  /// For a request that has waited, or that another hypervisor has passed on; also for a balancer's
  /// "chooseHypervisor", which asks for one more member and is never recorded as pending.
  void SelectAgain(GraphNode& requester, const IncomingMessage& message);
  /// Hands over or launches a node of this hypervisor, in a pool that has a resource.
  Placement SelectInPool(const Selection& selection);

  /// The pool has no node left, so there is no turn to remember.
  void ForgetPool(const std::string& pool) { cursors_.erase(pool); }

 private:
  struct Search;
  struct Route;

  Selection ReadSelection(GraphNode& requester, const IncomingMessage& message) const;
  void Resolve(const Selection& selection);
  const char* FindBan(const Selection& selection) const;

  // Existing nodes.
  GraphNode* FindMatch(const Selection& selection, IdentifierRule rule);
  Search SearchExisting(const Selection& selection);
  PoolLoadLimit FitEstimates(const Selection& selection, GraphNode& node);
  void Accept(const Selection& selection, GraphNode& node);
  void AnswerAtOnce(const Selection& selection, GraphNode& node);
  void HandOver(const Selection& selection, GraphNode& node);

  // New nodes.
  void FindElsewhere(const Selection& selection, Search search);
  JSON::JOStream MakeOutgoingRequest(const Selection& selection) const;
  void ChooseRoute(const Selection& selection, VisitCounters& visited, Route& route);
  std::string FindExclusion(const Selection& selection, const VisitCounters& visited);
  void Forward(const Selection& selection, uint32_t target, const VisitCounters& visited);
  ResultCode CreateOrScale(const Selection& selection);
  void GiveUp(const Selection& selection, ResultCode failure);
  bool HasTenantLimits(const GraphNode& requester) const;
  Placement CheckTenantLimits(const Selection& selection) const;

  JSON::JOStream NameForGrid(const GraphNode& node) const;
  void LogAccepted(const Selection& selection) const;
  void LogRefused(const Selection& selection, std::string_view reason) const;
  void RefuseStranger(const Selection& selection, const std::string& reason);

  Needs parts_;
  /// For each pool, where the search for the node whose turn it is begins.
  std::map<std::string, uint64_t> cursors_;
};

}  // namespace QZ
