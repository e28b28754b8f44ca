#include "logger/event_record.h"

namespace QZ {

bool readEventHeaderUpToLevel(BinaryReader& record, EventHeader& header) {
  return succeeded(record.ReadUint64(header.timestamp)) &&
         succeeded(record.ReadStringView(header.hostName)) && succeeded(record.ReadInt32(header.level));
}

bool readEventHeaderAfterLevel(BinaryReader& record, EventHeader& header) {
  return succeeded(record.ReadStringView(header.provider)) &&
         succeeded(record.ReadStringView(header.eventName)) &&
         succeeded(record.ReadInt32(header.sequenceNumber)) && succeeded(record.ReadInt32(header.cpuId)) &&
         succeeded(record.ReadStringView(header.processName)) && succeeded(record.ReadInt32(header.pid)) &&
         succeeded(record.ReadInt32(header.tid));
}

std::size_t sizeOfField(const EventHeader& header) {
  constexpr std::size_t kFixedSize = 44;
  return kFixedSize + header.hostName.size() + header.provider.size() + header.eventName.size() +
         header.processName.size();
}

void WriteEventHeader(BinaryWriter& record, const EventHeader& header) {
  record.WriteUint64(header.timestamp);
  record.WriteString(header.hostName);
  record.WriteInt32(header.level);
  record.WriteString(header.provider);
  record.WriteString(header.eventName);
  record.WriteInt32(header.sequenceNumber);
  record.WriteInt32(header.cpuId);
  record.WriteString(header.processName);
  record.WriteInt32(header.pid);
  record.WriteInt32(header.tid);
}

}  // namespace QZ
