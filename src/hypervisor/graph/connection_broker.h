#pragma once

#include <string>
#include <string_view>

#include "hypervisor/graph/connection_status_table.h"

namespace QZ {

class CriterionImpl;
class GraphNode;
class HypervisorGrid;
class NodeGraph;
class SelectTrace;
struct ConnectionPlan;
struct HypervisorCore;

/// Arranges the direct connections between nodes and undoes them. It sends the orders and keeps the
/// connection tables of both ends in step; the state itself lives in the vertices. Compute thread only.
class ConnectionBroker {
 public:
  ConnectionBroker(HypervisorCore& core, NodeGraph& graph, HypervisorGrid& grid)
      : core_(core), graph_(graph), grid_(grid) {}

  /// Has the two connect, unless they are linked already; `Unlink` undoes it. `node` listens where the
  /// choice is free; when a distant `node` must connect, its hypervisor is first told of `peer` with "id!".
  /// Answers no selection. Does nothing when one of them is still launching or is offered to nobody.
  void Link(GraphNode& node, GraphNode& peer, std::string_view uniqueName);
  /// Asks `chosen` to confirm the connection of that name with "id!".
  void SendIdQuery(const GraphNode& chosen, std::string_view uniqueName);

  /// Answers a selection with `chosen`, and records that on `trace`, which may be null. With `countUse`
  /// the selection is counted on `chosen`, unless its pool is reserved.
  void SendIdForSelection(const GraphNode& requester, GraphNode& chosen, const CriterionImpl& criterion,
                          bool countUse, SelectTrace* trace);
  /// Answers a selection with a refusal.
  void SendIdRefused(const GraphNode& requester, std::string_view pool, const CriterionImpl& criterion);
  /// Answers a selection with a web client of `pool` that is attached to the requester; false without one.
  bool AnswerIdFromClientRecord(const GraphNode& requester, std::string_view pool,
                                const CriterionImpl& criterion, SelectTrace* trace);

  /// Sends the "connectWith" of every requester recorded on `node` to that requester's hypervisor.
  void SendConnectWith(GraphNode& node);

  /// Asks `listener` to open an endpoint for `connector`. A distant one's hypervisor is told the link's name.
  void SendListenRequest(const GraphNode& listener, const GraphNode& connector, ConnectionKind kind,
                         std::string_view uniqueName = {});
  /// `listener` has declared its endpoint of that kind: sends the orders that waited for it.
  void CompletePendingOfKind(GraphNode& listener, ConnectionKind kind);

  /// The connection of the web client `web` to `node` stands and no longer depends on the client's vertex.
  void AttachWebClient(GraphNode& node, GraphNode& web);

  /// Ends the link, tells both nodes, and has both rechecked, in the order given; with `reduced`, a node
  /// left idle waits for the pool's reduced time-out. `requestName` is the link's unique name as the request
  /// for the unlinking gave it, for when no link is arranged any more.
  void Unlink(GraphNode& first, GraphNode& second, bool reduced, std::string_view requestName);
  /// Ends every link of a vertex that has left the graph; its peers are told and rechecked.
  void UnlinkAll(GraphNode& leaving);
  /// Forgets a link that the nodes have lost already.
  void DropConnection(GraphNode& first, GraphNode& second);
  /// Where orphans are removed: has a node of ours removed once it is disconnected and has no link left.
  void PostOrphanRemoval(const GraphNode& node);

 private:
  void ConnectOrQueue(const ConnectionPlan& plan, std::string_view uniqueName);
  void AddPending(GraphNode& owner, PendingConnection connection);
  void RemovePending(GraphNode& owner, const GraphNode& peer);
  /// Forgets the link both ways and returns its unique name, empty when none was arranged.
  std::string Sever(GraphNode& first, GraphNode& second);
  void TellUnlinked(const GraphNode& node, const GraphNode& peer, std::string_view linkName);

  HypervisorCore& core_;
  NodeGraph& graph_;
  HypervisorGrid& grid_;
};

}  // namespace QZ
