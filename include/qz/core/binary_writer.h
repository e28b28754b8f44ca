#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/message.h>
#include <qz/core/result_code.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace QZ {

class Key;
class Store;
class Timestamp;
class NodeId;

/// How `BinaryWriter::WriteBuffer` takes a `Binary`.
enum class BinaryCopyMode {
  kCopy = 0,
  /// Appends it by reference.
  kShare = 1,
  /// Shares from 1 MiB up, except memory that the library does not own, and copies otherwise.
  kAutomatic = 2,
};

/// Builds bytes field by field: little-endian, unaligned and untagged. Growing never moves what was written,
/// so long content comes out as a chain. Not thread-safe.
///
/// Writes return `kOk`, `kNothingDone` for an empty array or buffer, or `kOutOfMemory`, which leaves the
/// content as it was.
class QZ_API BinaryWriter {
 public:
  explicit BinaryWriter(std::size_t capacity = 0) noexcept : buffer_(Binary::TryAllocate(capacity)) {}
  BinaryWriter(BinaryWriter&& other) noexcept;
  BinaryWriter& operator=(BinaryWriter&& other) noexcept;

  ResultCode WriteBool(bool value) { return WriteValue(value); }
  ResultCode WriteChar(char value) { return WriteValue(value); }
  ResultCode WriteInt8(std::int8_t value) { return WriteValue(value); }
  ResultCode WriteUint8(std::uint8_t value) { return WriteValue(value); }
  ResultCode WriteInt16(std::int16_t value) { return WriteValue(value); }
  ResultCode WriteUint16(std::uint16_t value) { return WriteValue(value); }
  ResultCode WriteInt32(std::int32_t value) { return WriteValue(value); }
  ResultCode WriteUint32(std::uint32_t value) { return WriteValue(value); }
  ResultCode WriteInt64(std::int64_t value) { return WriteValue(value); }
  ResultCode WriteUint64(std::uint64_t value) { return WriteValue(value); }
  ResultCode WriteFloat(float value) { return WriteValue(value); }
  ResultCode WriteDouble(double value) { return WriteValue(value); }

  /// The elements alone, without a count.
  ResultCode WriteArrayBool(const bool* values, std::size_t count) { return WriteArray(values, count); }
  ResultCode WriteArrayChar(const char* values, std::size_t count) { return WriteArray(values, count); }
  ResultCode WriteArrayInt8(const std::int8_t* values, std::size_t count) {
    return WriteArray(values, count);
  }
  ResultCode WriteArrayUint8(const std::uint8_t* values, std::size_t count) {
    return WriteArray(values, count);
  }
  ResultCode WriteArrayInt16(const std::int16_t* values, std::size_t count) {
    return WriteArray(values, count);
  }
  ResultCode WriteArrayUint16(const std::uint16_t* values, std::size_t count) {
    return WriteArray(values, count);
  }
  ResultCode WriteArrayInt32(const std::int32_t* values, std::size_t count) {
    return WriteArray(values, count);
  }
  ResultCode WriteArrayUint32(const std::uint32_t* values, std::size_t count) {
    return WriteArray(values, count);
  }
  ResultCode WriteArrayInt64(const std::int64_t* values, std::size_t count) {
    return WriteArray(values, count);
  }
  ResultCode WriteArrayUint64(const std::uint64_t* values, std::size_t count) {
    return WriteArray(values, count);
  }
  ResultCode WriteArrayFloat(const float* values, std::size_t count) { return WriteArray(values, count); }
  ResultCode WriteArrayDouble(const double* values, std::size_t count) { return WriteArray(values, count); }

  /// A 32-bit length and the bytes. A text of 4 GiB or more gives `kInvalidArgument`.
  ResultCode WriteString(StringView text);
  /// The strings one after another, without a count. Stops at the first failure.
  ResultCode WriteStrings(const std::vector<std::string>& texts);
  ResultCode WriteStrings(const std::vector<ZRTUnicodeString>& texts);

  /// Names the peer of `id`, so that another node of the grid can reach it. `kFail` unless `id` is connected.
  ResultCode WriteNodeId(const NodeId& id);

  /// The bytes alone, without a length.
  ResultCode WriteBuffer(const void* data, std::size_t size) { return Write(data, size, 1); }
  ResultCode WriteBuffer(StringView bytes) { return Write(bytes.data(), bytes.size(), 1); }
  ResultCode WriteBuffer(const Binary& bytes, BinaryCopyMode mode = BinaryCopyMode::kCopy);

  /// A version, and keys, in a form that clients of any master of the same store can read. The first waits
  /// until those masters have the version, and gives `kFail` for an empty timestamp.
  ResultCode WriteTimestamp(const Timestamp& timestamp);
  ResultCode WriteKeys(const std::vector<Key>& keys, const Store& store);

  /// Makes room for a chain of `count` pieces.
  void ReserveSlices(std::size_t count);
  /// The number of bytes written so far.
  std::size_t GetSize() const noexcept;

  /// The `Create` functions hand the content over and leave the writer empty.
  /// With `contiguous`, content that is spread over pieces is copied into one block.
  Binary CreateBinary(bool contiguous = false);
  /// A buffer to be released with `deallocateArrayChar`; null when nothing was written.
  [[nodiscard]] char* CreateBinary(std::size_t& size);
  /// A text message.
  Message CreateMessage();
  std::string CreateStdString();
  ZRTUnicodeString CreateString();

  /// What `WriteString(text)` writes, as one contiguous Binary.
  static Binary FromString(StringView text);

 private:
  template <class T>
  ResultCode WriteValue(T value) {
    if (!MakeRoom(sizeof value)) return kOutOfMemory;
    std::memcpy(Advance(sizeof value), &value, sizeof value);
    return kOk;
  }
  template <class T>
  ResultCode WriteArray(const T* values, std::size_t count) {
    return Write(values, count, sizeof(T));
  }
  ResultCode Write(const void* data, std::size_t count, std::size_t width);
  ResultCode Share(Binary bytes);

  bool MakeRoom(std::size_t size) { return size <= buffer_.GetSize() - used_ || Grow(size); }
  char* Advance(std::size_t size) noexcept {
    return buffer_.GetWritableData() + std::exchange(used_, used_ + size);
  }
  bool Grow(std::size_t size);
  void ClosePiece();

  /// The content is `pieces_` followed by the range [`start_`, `used_`) of `buffer_`.
  std::vector<Binary> pieces_;
  Binary buffer_;
  std::size_t start_ = 0;
  std::size_t used_ = 0;
};

}  // namespace QZ
