/*
 * Turns the JSON records of monitored nodes into compact binary ones. Their members follow each
 * other without names, so the order of the writes is the format. Encode puts down the type byte
 * and lets the type choose the layout, while EncodeHypervisorEvent builds an event of the
 * hypervisor itself without any JSON. Nodes are named through the graph and the grid, either as
 * the graph knows them or as a peer has recorded them.
 */
#include "hypervisor/monitoring/binary_records.h"

#include <initializer_list>

#include <qz/core/binary_writer.h>
#include <qz/core/clock.h>
#include <qz/core/json/jistream.h>

#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/node_reference.h"
#include "transport/header_word.h"

namespace QZ {
namespace {

/// Signed members keep their 32 bits.
void writeNumbers(BinaryWriter& out, const JSON::JIStream& record, std::initializer_list<StringView> names) {
  // A value of -1 is written as 4294967295, which a reader of signed 32-bit numbers sees as -1
  // again. Of a wider number only the lower 32 bits remain.
  for (const StringView name : names) out.WriteUint32(static_cast<uint32_t>(record.ReadInt64(name)));
}

void writeIfPresent(BinaryWriter& out, const JSON::JIStream& record, StringView name) {
  if (record.Exist(name)) writeNumbers(out, record, {name});
}

// Only these header types are followed by an "eventId"; for the others the header ends after the
// binary flag.
bool belongsToRequest(HeaderType type) {
  return type == HeaderType::kRequest || type == HeaderType::kAnswer || type == HeaderType::kEndOfRequest ||
         type == HeaderType::kInterrupt;
}

void writeHeader(BinaryWriter& out, const JSON::JIStream& record) {
  const uint8_t type = record.ReadUint8("headerType");
  out.WriteUint8(type);
  out.WriteBool(record.ReadBoolean("isBinary"));
  if (belongsToRequest(HeaderType{type})) writeNumbers(out, record, {"eventId"});
}

/// What follows the node's name in a record that has no message copy.
void writeDetails(BinaryWriter& out, TrafficRecordType type, const JSON::JIStream& record) {
  const bool isSize = type == TrafficRecordType::kCompressedSize;
  writeIfPresent(out, record, "uniqueId");
  // A size record carries no time; its identifier and size are written below instead.
  if (!isSize) writeNumbers(out, record, {"sec", "usec"});
  writeIfPresent(out, record, "hresult");
  if (isSize) writeNumbers(out, record, {"uniqueId", "compressedSize"});
  if (type == TrafficRecordType::kEvent) out.WriteString(record.ReadStringView("message"));
}

}  // namespace

// The number is not checked here: one without a case of its own in Encode takes the default branch
// there.
TrafficRecordType typeOfRecord(const JSON::JIStream& record) {
  return TrafficRecordType{static_cast<uint8_t>(record.ReadInt32("type"))};
}

Binary BinaryRecords::Encode(ClientId reporter, const JSON::JIStream& record, const Binary& copy) const {
  const TrafficRecordType type = typeOfRecord(record);
  BinaryWriter out;
  out.WriteUint8(static_cast<uint8_t>(type));
  switch (type) {
    case TrafficRecordType::kSent:
      WriteSent(out, reporter, record, copy);
      break;
    case TrafficRecordType::kReceived:
      WriteReceived(out, reporter, record, copy);
      break;
    case TrafficRecordType::kHandlingStart:
    case TrafficRecordType::kHandlingEnd:
      WritePeer(out, readClientId(record), reporter);
      writeDetails(out, type, record);
      break;
    default:
      WriteNode(out, reporter);
      writeDetails(out, type, record);
  }
  return out.CreateBinary();
}

// Follows the order that writeDetails gives an event with an "hresult" and no "uniqueId": node,
// seconds, microseconds, result, text. Change the two together, or readers would need a separate
// case for the hypervisor's events.
Binary BinaryRecords::EncodeHypervisorEvent(std::string_view text, ResultCode result) const {
  uint32_t seconds = 0;
  uint32_t microseconds = 0;
  getCurrentTime(seconds, microseconds);

  BinaryWriter out;
  out.WriteUint8(static_cast<uint8_t>(TrafficRecordType::kEvent));
  WriteNode(out, kHypervisorClientId);
  out.WriteUint32(seconds);
  out.WriteUint32(microseconds);
  out.WriteInt32(result);
  out.WriteString(text);
  return out.CreateBinary();
}

void BinaryRecords::WriteSent(BinaryWriter& out, ClientId reporter, const JSON::JIStream& record,
                              const Binary& copy) const {
  WriteNode(out, reporter);
  writeNumbers(out, record, {"uniqueId"});
  out.WriteString(record.ReadStringView("pool"));
  writeNumbers(out, record, {"sec", "usec"});
  writeHeader(out, record);
  out.WriteBuffer(copy, BinaryCopyMode::kAutomatic);
}

// Names each side by the record that the other keeps of it: first the sender as the reporter knows
// it, then the reporter as the sender knows it. With a "uniqueId" of -1 the message copy is
// appended; with 12 it is left out.
void BinaryRecords::WriteReceived(BinaryWriter& out, ClientId reporter, const JSON::JIStream& record,
                                  const Binary& copy) const {
  const ClientId sender = readClientId(record);
  WritePeer(out, sender, reporter);
  writeNumbers(out, record, {"uniqueId"});
  WritePeer(out, reporter, sender);
  writeNumbers(out, record, {"sec", "usec", "receptionSize"});
  writeHeader(out, record);
  // A message that its sender has numbered is in the sender's record already.
  if (record.ReadInt64("uniqueId") < 0) out.WriteBuffer(copy, BinaryCopyMode::kAutomatic);
}

void BinaryRecords::WriteNode(BinaryWriter& out, ClientId node) const {
  writeNodeReference(grid_, graph_, node, nullptr, out);
}

// The client record is a local object, so the pointer handed on is good for this one call only.
void BinaryRecords::WritePeer(BinaryWriter& out, ClientId peer, ClientId observer) const {
  const ClientRecord record = graph_.GetConnectionRecord(observer, peer);
  writeNodeReference(grid_, graph_, peer, &record, out);
}

}  // namespace QZ
