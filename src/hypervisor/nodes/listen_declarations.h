#pragma once

#include <optional>
#include <string>

namespace JSON {
class JIStream;
}

namespace QZ {

class ConnectionBroker;
class GraphNode;
class LinkRequests;
class MessageRouter;
class Monitoring;
class NodeGraph;
class NodeLifecycle;
class ProcessSupervisor;
struct HypervisorCore;
struct IncomingMessage;

/// Checks and records the endpoints that nodes declare, and has their WebSocket ports published behind the
/// reverse proxy.
class ListenDeclarations {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    ConnectionBroker& broker;
    NodeLifecycle& lifecycle;
    LinkRequests& links;
    ProcessSupervisor& processes;
    Monitoring& monitoring;
  };

  explicit ListenDeclarations(const Needs& needs) : parts_(needs) {}

  void AddRoutes(MessageRouter& router);

  /// Handles one "listen!". A node that reports that it could not listen is removed, so `node` may be gone
  /// afterwards.
  void HandleListen(GraphNode& node, const JSON::JIStream& declaration);
  /// Takes back what the reverse proxy publishes for a node that is being removed.
  void Unmap(const GraphNode& node);

 private:
  std::optional<std::string> CheckStranger(const GraphNode& node, const JSON::JIStream& declaration);
  void Record(GraphNode& node, const JSON::JIStream& declaration);
  void RecordWebSocket(GraphNode& node, const JSON::JIStream& declaration);
  void RunMapper(GraphNode& node, const JSON::JIStream& declaration);
  void ProbeReverseProxy(const std::string& url);
  void SetWebSocketUrl(GraphNode& node, std::string url);
  GraphNode* FindPortOwner(const JSON::JIStream& message) const;
  void HandleTransmit(const IncomingMessage& message);
  void HandleReverseProxyTimeout(const IncomingMessage& message);

  Needs parts_;
};

}  // namespace QZ
