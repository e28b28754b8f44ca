#pragma once

#include <cstdint>

#include "engine/client_id.h"

namespace QZ {

class GraphNode;
class HypervisorGrid;
class MessageRouter;
class NodeGraph;
class NodeLifecycle;
class PoolScheduler;
class PoolTable;
struct HypervisorCore;
struct IncomingMessage;

/// Mirrors the nodes of the linked hypervisors in our graph, and hands a requester the node that has been
/// reserved for it, here or there. Compute thread only.
class DistantNodes {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    NodeLifecycle& lifecycle;
    PoolTable& pools;
    PoolScheduler& scheduler;
    HypervisorGrid& grid;
  };

  explicit DistantNodes(const Needs& needs) : parts_(needs) {}

  /// "addDistantNode" and "connectWith".
  void AddRoutes(MessageRouter& router);

  /// Adds our pools, load, monitoring users and nodes for the hypervisor that we number `peerId`.
  void WriteDistantNodes(uint32_t peerId, JSON::JOStream& out) const;
  /// Takes in the pools and nodes that the hypervisor on `connection` has written so.
  void ReadPeerPoolsAndNodes(const JSON::JIStream& message, const Client& connection);

 private:
  void HandleAddDistantNode(const IncomingMessage& message);
  void AddDistantNode(const JSON::JIStream& description, const Client& connection);
  void HandleConnectWith(const IncomingMessage& message);
  void Decline(const GraphNode& requester, GraphNode& reserved, const IncomingMessage& offer);
  void Release(GraphNode& reserved, ClientId requester);

  Needs parts_;
};

}  // namespace QZ
