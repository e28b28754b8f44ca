#pragma once

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class ConnectionBroker;
class CriterionImpl;
class GraphNode;
class HypervisorGrid;
class MessageRouter;
class NodeGraph;
class PoolScheduler;
struct HypervisorCore;
struct IncomingMessage;

/// The requests by which nodes undo one link: rejecting a peer, giving it back, or having lost it.
class LinkRequests {
 public:
  struct Needs {
    HypervisorCore& core;
    MessageRouter& router;
    NodeGraph& graph;
    ConnectionBroker& broker;
    HypervisorGrid& grid;
    PoolScheduler& scheduler;
  };

  explicit LinkRequests(const Needs& needs) : parts_(needs) {}

  void AddRoutes(MessageRouter& router);

  /// `node` will have nothing to do with the peer that "hypervisorId" and "id" of `rejection` name.
  void RejectPeer(GraphNode& node, const JSON::JIStream& rejection);

 private:
  void HandleClientRejected(const IncomingMessage& message);
  void HandleCloseId(const IncomingMessage& message);
  void HandleConnectionRemoved(const IncomingMessage& message);
  void GiveBack(GraphNode& requester, GraphNode& target, const CriterionImpl& criterion,
                const JSON::JIStream& request);
  void WithdrawRequest(GraphNode& requester, const CriterionImpl& criterion, const JSON::JIStream& request);
  void Forward(JSON::JOStream message, const GraphNode& from, const GraphNode& to) const;

  Needs parts_;
};

}  // namespace QZ
