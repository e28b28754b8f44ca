#pragma once

#include <functional>
#include <vector>

#include <qz/core/json/jostream.h>

namespace QZ {

class GraphNode;
class NodeGraph;

struct GraphReportOptions {
  bool excludeReserved = true;
  bool excludeDistant = false;
  /// Describes the queued requests of a node.
  std::function<std::vector<JSON::JOStream>(const GraphNode&)> pendingRequestsOf;
};

/// Adds "nodes", each with its endpoints and clients, and "stores": the graph as operators see it. The
/// vertices of strangers and the web clients of nodes are shown as far as
/// `StrangerBounds::kGraphBytesOfStrangers` allows; "nodesLeftOut", and a node's "clientsLeftOut", count
/// those that are not.
void writeGraphReport(const NodeGraph& graph, const GraphReportOptions& options, JSON::JOStream& out);

}  // namespace QZ
