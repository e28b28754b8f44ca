#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace QZ {

class Key;
class Store;
class Timestamp;
class Node;
class NodeId;

/// Reads what a `BinaryWriter` wrote. Safe on any input: it never reads past the end, nor allocates from a
/// count that it has not checked. Not thread-safe.
///
/// Reads return `kOk` or `kFail`. A failed read sets its output to 0, null or the empty Binary and leaves the
/// position alone; a failed string read leaves its output alone, and stays after the length if it read one.
class QZ_API BinaryReader {
 public:
  /// Shares `source`; a chain is flattened once.
  explicit BinaryReader(Binary source) : source_(std::move(source)) {}

  /// Any byte but 0 is true.
  ResultCode ReadBool(bool& value);
  ResultCode ReadChar(char& value) { return ReadValue(value); }
  ResultCode ReadInt8(std::int8_t& value) { return ReadValue(value); }
  ResultCode ReadUint8(std::uint8_t& value) { return ReadValue(value); }
  ResultCode ReadInt16(std::int16_t& value) { return ReadValue(value); }
  ResultCode ReadUint16(std::uint16_t& value) { return ReadValue(value); }
  ResultCode ReadInt32(std::int32_t& value) { return ReadValue(value); }
  ResultCode ReadUint32(std::uint32_t& value) { return ReadValue(value); }
  ResultCode ReadInt64(std::int64_t& value) { return ReadValue(value); }
  ResultCode ReadUint64(std::uint64_t& value) { return ReadValue(value); }
  ResultCode ReadFloat(float& value) { return ReadValue(value); }
  ResultCode ReadDouble(double& value) { return ReadValue(value); }

  /// Gives a copy of `count` elements, which the caller releases with `deallocateArrayChar`; null for 0.
  ResultCode ReadArrayBool(std::size_t count, const bool*& values);
  ResultCode ReadArrayChar(std::size_t count, const char*& values) { return ReadArray(count, values); }
  ResultCode ReadArrayInt8(std::size_t count, const std::int8_t*& values) { return ReadArray(count, values); }
  ResultCode ReadArrayUint8(std::size_t count, const std::uint8_t*& values) {
    return ReadArray(count, values);
  }
  ResultCode ReadArrayInt16(std::size_t count, const std::int16_t*& values) {
    return ReadArray(count, values);
  }
  ResultCode ReadArrayUint16(std::size_t count, const std::uint16_t*& values) {
    return ReadArray(count, values);
  }
  ResultCode ReadArrayInt32(std::size_t count, const std::int32_t*& values) {
    return ReadArray(count, values);
  }
  ResultCode ReadArrayUint32(std::size_t count, const std::uint32_t*& values) {
    return ReadArray(count, values);
  }
  ResultCode ReadArrayInt64(std::size_t count, const std::int64_t*& values) {
    return ReadArray(count, values);
  }
  ResultCode ReadArrayUint64(std::size_t count, const std::uint64_t*& values) {
    return ReadArray(count, values);
  }
  ResultCode ReadArrayFloat(std::size_t count, const float*& values) { return ReadArray(count, values); }
  ResultCode ReadArrayDouble(std::size_t count, const double*& values) { return ReadArray(count, values); }

  /// The next `size` bytes without a copy. A size of 0 fails.
  ResultCode ReadBuffer(std::size_t size, const void*& data);
  ResultCode ReadBuffer(std::size_t size, const char*& data);
  ResultCode ReadBinary(std::size_t size, Binary& bytes);

  /// A 32-bit length and that many bytes. The view points into the source, or into the reader's copy of a
  /// chain.
  ResultCode ReadStringView(StringView& text);
  ResultCode ReadString(std::string& text);
  ResultCode ReadString(ZRTUnicodeString& text);
  /// Appends `count` strings. A failure clears the whole vector.
  ResultCode ReadStrings(std::size_t count, std::vector<std::string>& texts);
  ResultCode ReadStrings(std::size_t count, std::vector<ZRTUnicodeString>& texts);

  /// Makes `id` a pending id of `node` for the peer that `BinaryWriter::WriteNodeId` named; the node's
  /// hypervisor then connects it. A failure leaves `id` alone.
  ResultCode ReadNodeId(NodeId& id, const Node& node);

  /// Pins in `store` the version that any client of that store wrote. `kFail`, with an empty timestamp, when
  /// the version is gone. A client waits until it has heard of the master that issued it, or is stopped.
  ResultCode ReadTimestamp(Timestamp& timestamp, const Store& store);
  /// Appends the keys as `store` numbers them, waiting for up to a second to hear of the writer's master. A
  /// failure clears the whole vector.
  ResultCode ReadKeys(std::vector<Key>& keys, const Store& store);

  bool Remains() const noexcept { return GetRemainingSize() != 0; }
  std::size_t GetRemainingSize() const noexcept { return GetSize() - position_; }
  std::size_t GetSize() const noexcept { return source_.GetSize(); }
  std::size_t Tell() const noexcept { return position_; }
  /// Fails unless a byte stands at `position`, so also at the very end.
  ResultCode Seek(std::size_t position) noexcept;

 private:
  /// Consumes `size` bytes; null when `size` is 0 or more than remain.
  const char* ReadBuffer(std::size_t size) noexcept {
    if (size == 0 || size > GetRemainingSize()) return nullptr;
    return source_.View().data() + std::exchange(position_, position_ + size);
  }
  template <class T>
  ResultCode ReadValue(T& value) noexcept {
    value = T{};
    const char* bytes = ReadBuffer(sizeof value);
    if (!bytes) return kFail;
    std::memcpy(&value, bytes, sizeof value);
    return kOk;
  }
  template <class T>
  ResultCode ReadArray(std::size_t count, const T*& values) {
    void* copy = nullptr;
    const ResultCode result = CopyElements(count, sizeof(T), copy);
    values = static_cast<const T*>(copy);
    return result;
  }
  ResultCode CopyElements(std::size_t count, std::size_t width, void*& copy);

  BinarySlice source_;
  std::size_t position_ = 0;
};

}  // namespace QZ
