#pragma once

#include "hypervisor/graph/node_listeners.h"

namespace QZ {

class GraphNode;

/// The transports that the process allows between nodes of one machine.
struct TransportRules {
  bool allowSharedBuffer = true;
  bool forceSockets = false;
};

struct ConnectionPlan {
  GraphNode* listener = nullptr;
  GraphNode* connector = nullptr;
  ConnectionKind kind = ConnectionKind::kSocket;
  /// The first node is distant and must connect, so its hypervisor has to be told.
  bool introduce = false;
};

/// Decides who listens and over what. The hypervisors of both ends arrive at the same plan.
ConnectionPlan planConnection(GraphNode& node, GraphNode& peer, TransportRules rules);

}  // namespace QZ
