/*
 * Declares the handlers for short node requests and the references through which they work. The
 * owner constructs the object with its Needs and then calls AddRoutes once the router exists; from
 * there on, control enters through the private handlers.
 */
#pragma once

#include <cstdint>

namespace JSON {
class JIStream;
}

namespace QZ {

class Client;
class ConnectionBroker;
class GraphNode;
class HypervisorGrid;
class MessageRouter;
class NodeGraph;
class PoolScheduler;
class PoolTable;
struct HypervisorCore;
struct IncomingMessage;

/// The short requests of nodes that need no state of their own: introductions, web clients, liveness.
class NodeRequests {
 public:
  // Holds references only, so the parts must outlive this object.
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    ConnectionBroker& broker;
    HypervisorGrid& grid;
    PoolTable& pools;
    PoolScheduler& scheduler;
  };

  explicit NodeRequests(const Needs& needs) : parts_(needs) {}

  // The routes keep a pointer to this object, so it must neither move nor be destroyed while the
  // router can still call them.
  void AddRoutes(MessageRouter& router);

 private:
  class ResolveResults;

  void HandleRelayedRefusal(const IncomingMessage& message);
  void HandleWebAdded(GraphNode& node, const IncomingMessage& message);
  void HandleWebRemoved(GraphNode& node, const IncomingMessage& message);
  void HandlePong(GraphNode& node, const IncomingMessage& message);
  void HandleBalancer(GraphNode& node, const IncomingMessage& message);
  void HandleIntroduction(GraphNode& node, const IncomingMessage& message);
  void HandleIsPoolDistant(GraphNode& node, const IncomingMessage& message);
  void HandleUnserializeId(GraphNode& node, const IncomingMessage& message);
  // Called directly when the hypervisor's number is known at once, otherwise from the destructor
  // of ResolveResults.
  void FinishUnserializeId(const Client& client, const JSON::JIStream& request, uint32_t hypervisorId);

  Needs parts_;
};

}  // namespace QZ
