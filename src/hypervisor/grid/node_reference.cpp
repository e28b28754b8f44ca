#include "hypervisor/grid/node_reference.h"

#include <qz/core/binary_writer.h>

#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/hypervisor_grid.h"

namespace QZ {

void writeNodeReference(const HypervisorGrid& grid, const NodeGraph& graph, ClientId id,
                        const ClientRecord* record, BinaryWriter& out) {
  const int32_t number = clientIdNumber(id);
  if (number == kHypervisorClientNumber) {
    out.WriteString(grid.AddressById(0).ToString());
    out.WriteInt32(number);
    return;
  }
  out.WriteString(record ? record->name : grid.AddressById(clientIdHypervisor(id)).ToString());
  out.WriteInt32(number);
  out.WriteString(record ? record->pool : graph.GetPoolOf(id).value_or("A node"));
}

}  // namespace QZ
