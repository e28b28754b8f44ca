#pragma once

#include <string_view>

#include <qz/core/binary.h>
#include <qz/core/result_code.h>

#include "engine/client_id.h"
#include "node/traffic_record_type.h"

namespace JSON {
class JIStream;
}

namespace QZ {

class BinaryWriter;
class HypervisorGrid;
class NodeGraph;

TrafficRecordType typeOfRecord(const JSON::JIStream& record);

/// Makes the compact records that monitoring tools receive. Safe from any thread.
class BinaryRecords {
 public:
  BinaryRecords(const NodeGraph& graph, const HypervisorGrid& grid) : graph_(graph), grid_(grid) {}

  /// For the JSON record of node `reporter`. `copy` is the message that a sent or received record is about.
  Binary Encode(ClientId reporter, const JSON::JIStream& record, const Binary& copy = {}) const;
  Binary EncodeHypervisorEvent(std::string_view text, ResultCode result) const;

 private:
  void WriteSent(BinaryWriter& out, ClientId reporter, const JSON::JIStream& record,
                 const Binary& copy) const;
  void WriteReceived(BinaryWriter& out, ClientId reporter, const JSON::JIStream& record,
                     const Binary& copy) const;

  /// Names a node as the graph knows it.
  void WriteNode(BinaryWriter& out, ClientId node) const;
  /// Names it by the client record that `observer` keeps of it; without one the texts are empty.
  void WritePeer(BinaryWriter& out, ClientId peer, ClientId observer) const;

  const NodeGraph& graph_;
  const HypervisorGrid& grid_;
};

}  // namespace QZ
