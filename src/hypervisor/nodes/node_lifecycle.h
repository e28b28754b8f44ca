#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <qz/core/json/jistream.h>

#include "engine/client.h"
#include "hypervisor/nodes/stranger_declarations.h"

namespace QZ {

class ConnectionBroker;
class ConnectionGate;
class GraphNode;
class HostedStores;
class HypervisorGrid;
class ListenDeclarations;
class MessageRouter;
class Monitoring;
class NodeGraph;
class PoolScheduler;
class PoolTable;
struct HypervisorCore;
struct IncomingMessage;

/// Brings nodes into the graph and takes them out, keeping the node counts of the pools and of the grid
/// right and the linked hypervisors informed. Compute thread only.
class NodeLifecycle {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    ConnectionBroker& broker;
    HypervisorGrid& grid;
    PoolTable& pools;
    PoolScheduler& scheduler;
    ListenDeclarations& listeners;
    HostedStores& stores;
    ConnectionGate& gate;
    Monitoring& monitoring;
  };

  explicit NodeLifecycle(const Needs& needs) : parts_(needs) {}

  /// "createNode", "clientRemoved", "clientClosed" and "setDistantNodeIdentifier".
  void AddRoutes(MessageRouter& router);

  /// A fresh id (0, n) for a node, a launch or an anonymous monitoring page.
  ClientId NextClientId() { return makeClientId(0, ++clientCounter_); }

  /// Handles "createNode". True when it was answered with "setId"; false when it was refused, or is counted
  /// and numbered but waits for the registry: `CompleteDeclaration` or `RemoveClient` then ends it.
  bool HandleCreateNode(const IncomingMessage& message);
  /// Sends "setId" with `credentials` and makes the vertex of a deferred declaration; false without one.
  bool CompleteDeclaration(const Client& client, const JSON::JOStream& credentials);
  /// `client` has passed the gate: its vertex, if it has one, is put into service, and no longer counts
  /// among what strangers hold.
  void OnAuthenticated(const Client& client);
  /// Counts `bytes` for the URL of a stranger's listener, as `StrangerDeclarations::HoldUrl` does.
  bool HoldStrangerUrl(const Client& client, std::size_t bytes) { return strangers_.HoldUrl(client, bytes); }

  /// Adds a launched or distant vertex and counts it for its hypervisor, but not for its pool. Null, and
  /// `node` is dropped, when its id is taken.
  GraphNode* RegisterNode(std::unique_ptr<GraphNode> node);
  /// `node` has just got its identifier. If a node of ours has the same and is the one to give way by the
  /// order on which all hypervisors agree, that one is removed.
  void ResolveDuplicateIdentifier(const GraphNode& node);

  /// Closes and forgets a connection with all that depends on it: its vertex or deferred declaration, or for
  /// a linked hypervisor its nodes, pools and grid entry. Pointers to those vertices are invalid afterwards.
  /// (By value, because the caller's handle often lives in the vertex.)
  void RemoveClient(Client client);
  /// Tells the grid that `node` is gone and lowers the counts. Call it just before `GraphNode::SendStop`:
  /// it does nothing for a stopping node, so that the counts fall once.
  void AnnounceNodeGone(const GraphNode& node);

 private:
  /// A declaration that has been admitted, numbered and counted for its pool.
  struct Admission {
    ClientId id;
    /// The launched vertex that it claims, if any.
    GraphNode* claimed = nullptr;
  };

  bool AdmitStranger(const IncomingMessage& message, const JSON::JIStream& declaration);
  void RefuseDeclaration(const IncomingMessage& message, const std::string& reason);
  std::optional<Admission> Admit(const Client& client, const JSON::JIStream& declaration);
  bool MayDeclare(const Client& client, std::string_view pool) const;
  std::optional<Admission> Claim(GraphNode& launched, const Client& client, std::string_view identifier);
  bool RefuseTakenIdentifier(std::string_view pool, std::string_view identifier);
  void ReportDuplicateIdentifier(std::string_view pool, std::string_view identifier);
  void NameClient(const Client& client, ClientId id, const JSON::JIStream& declaration);
  JSON::JOStream WriteSetId(const Client& client, const JSON::JIStream& declaration) const;

  void CreateLocalNode(const Client& client, const JSON::JIStream& declaration, GraphNode* claimed);
  void EnterGraph(const Client& client, const JSON::JIStream& declaration, GraphNode* claimed);
  void IdentifyWebPeer(const Client& client, const std::string& tenant);
  void PutIntoService(const Client& client, const JSON::JIStream& declaration);
  void DeclareListeners(const Client& client, const JSON::JIStream& declaration);
  void Offer(GraphNode& node);
  void CountForHypervisor(const GraphNode& node, int32_t delta);

  GraphNode* FindDistantNode(const JSON::JIStream& message) const;
  void HandleClientRemoved(const IncomingMessage& message);
  void HandleClientClosed(const IncomingMessage& message);
  void HandleSetDistantNodeIdentifier(const IncomingMessage& message);
  void RemoveHypervisor(const Client& connection);
  void RemoveLocalNode(GraphNode& node);
  void RemoveGraphEntry(GraphNode& node);
  void FailConnectWith(GraphNode& node);
  void AbandonDeclaration(const Client& client);

  Needs parts_;
  int32_t clientCounter_ = 0;
  /// The declarations that wait for the registry, and those whose vertex waits for its peer to log in.
  std::map<Client, JSON::JIStream> deferred_;
  std::map<Client, JSON::JIStream> awaitingLogin_;
  StrangerDeclarations strangers_;
};

}  // namespace QZ
