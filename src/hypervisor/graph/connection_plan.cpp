/*
 * Picks the listener, the connector and the transport of a link from the two nodes' traits alone
 * and changes neither node. Special cases come first: a node linked to itself, then an end without
 * a process; two processes are settled last, by host, user and transport rules.
 */
#include "hypervisor/graph/connection_plan.h"

#include "hypervisor/graph/graph_node.h"

namespace QZ {
namespace {

bool canShareMemory(const GraphNode& node) { return !node.IsJava() && !node.IsContainerized(); }

ConnectionKind kindBetweenProcesses(const GraphNode& node, const GraphNode& peer, TransportRules rules) {
  if (rules.forceSockets || !canShareMemory(node) || !canShareMemory(peer) ||
      !node.GetIdentity().SharesHostAndUserWith(peer.GetIdentity())) {
    return ConnectionKind::kSocket;
  }
  const bool sameProcess = node.GetPid() == peer.GetPid() && !node.IsDistant() && !peer.IsDistant();
  return rules.allowSharedBuffer && sameProcess ? ConnectionKind::kSharedBuffer
                                                : ConnectionKind::kSharedMemory;
}

}  // namespace

ConnectionPlan planConnection(GraphNode& node, GraphNode& peer, TransportRules rules) {
  if (&node == &peer) return {&node, &peer, ConnectionKind::kSharedBuffer, false};

  // Whoever has no process came from outside and is the one to connect.
  const ConnectionKind fromOutside =
      node.IsDirect() || peer.IsDirect() ? ConnectionKind::kSocket : ConnectionKind::kWebSocket;
  if (peer.HasNoProcess() && !node.IsWeb()) return {&node, &peer, fromOutside, false};
  if (node.HasNoProcess()) return {&peer, &node, fromOutside, node.IsDistant()};

  const ConnectionKind kind = kindBetweenProcesses(node, peer, rules);
  // The comparison is strict, so with equal ports and host names `node` listens. A distant `node`
  // behind port 7000 is before a `peer` behind 8000 and connects; behind 9000 it would listen.
  if (node.IsDistant() && node.IsBefore(peer)) return {&peer, &node, kind, true};
  return {&node, &peer, kind, false};
}

}  // namespace QZ
