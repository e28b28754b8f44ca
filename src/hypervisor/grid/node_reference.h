#pragma once

#include "engine/client_id.h"

namespace QZ {

class BinaryWriter;
class HypervisorGrid;
class NodeGraph;
struct ClientRecord;

/// Names one end of a message in a monitoring record: its hypervisor, its number and its pool. `record` is
/// that of an attached web client, or null. Safe from any thread.
void writeNodeReference(const HypervisorGrid& grid, const NodeGraph& graph, ClientId id,
                        const ClientRecord* record, BinaryWriter& out);

}  // namespace QZ
