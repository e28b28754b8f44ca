#pragma once

#include <cstdint>
#include <string_view>
#include <type_traits>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>

// An event travels as one binary message: this header, then the fields that the catalogue gives the event.
// Nothing in it describes its layout; the provider and the event's name select it.
namespace QZ {

struct EventHeader {
  /// Nanoseconds since 1970.
  std::uint64_t timestamp = 0;
  StringView hostName;
  std::int32_t level = 0;
  StringView provider;
  StringView eventName;
  std::int32_t sequenceNumber = 0;
  std::int32_t cpuId = 0;
  StringView processName;
  std::int32_t pid = 0;
  std::int32_t tid = 0;
};

/// The header is read in two goes, so that an event of too high a level is dropped unseen. Texts are views
/// of the record. False when it ends too early.
[[nodiscard]] bool readEventHeaderUpToLevel(BinaryReader& record, EventHeader& header);
[[nodiscard]] bool readEventHeaderAfterLevel(BinaryReader& record, EventHeader& header);

std::size_t sizeOfField(const EventHeader& header);
inline std::size_t sizeOfField(StringView text) { return sizeof(std::uint32_t) + text.size(); }
template <class Number>
  requires std::is_arithmetic_v<Number>
constexpr std::size_t sizeOfField(Number) {
  return sizeof(Number);
}

void WriteEventHeader(BinaryWriter& record, const EventHeader& header);
inline void writeField(BinaryWriter& record, StringView text) { record.WriteString(text); }
inline void writeField(BinaryWriter& record, std::int32_t number) { record.WriteInt32(number); }
inline void writeField(BinaryWriter& record, std::uint32_t number) { record.WriteUint32(number); }
inline void writeField(BinaryWriter& record, std::uint64_t number) { record.WriteUint64(number); }
inline void writeField(BinaryWriter& record, float number) { record.WriteFloat(number); }
inline void writeField(BinaryWriter& record, double number) { record.WriteDouble(number); }

/// A whole record, in one block of exactly its size. Empty when a field could not be written.
template <class... Fields>
Binary encodeEvent(const EventHeader& header, const Fields&... fields) {
  const std::size_t size = (sizeOfField(header) + ... + sizeOfField(fields));
  BinaryWriter record(size);
  WriteEventHeader(record, header);
  (writeField(record, fields), ...);
  return record.GetSize() == size ? record.CreateBinary() : Binary();
}

}  // namespace QZ
