#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <qz/core/binary.h>
#include <qz/core/binary_writer.h>
#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace QZ {

/// Builds a self-describing blob: "TB", a 16-bit version, then entries of a name, a one-byte tag and a value.
/// Writes return `kOk` or `kOutOfMemory`; after a failure the blob is unusable. Not thread-safe.
class QZ_API TypedBinaryWriter {
 public:
  explicit TypedBinaryWriter(std::size_t capacity = 0);

  ResultCode WriteBool(StringView name, bool value);
  ResultCode WriteInt8(StringView name, std::int8_t value);
  ResultCode WriteUint8(StringView name, std::uint8_t value);
  ResultCode WriteInt16(StringView name, std::int16_t value);
  ResultCode WriteUint16(StringView name, std::uint16_t value);
  ResultCode WriteInt32(StringView name, std::int32_t value);
  ResultCode WriteUint32(StringView name, std::uint32_t value);
  ResultCode WriteInt64(StringView name, std::int64_t value);
  ResultCode WriteUint64(StringView name, std::uint64_t value);
  ResultCode WriteFloat(StringView name, float value);
  ResultCode WriteDouble(StringView name, double value);

  ResultCode WriteString(StringView name, StringView value);
  ResultCode WriteStrings(StringView name, const std::vector<ZRTUnicodeString>& values);

  ResultCode WriteArrayBool(StringView name, const bool* values, std::size_t count);
  ResultCode WriteArrayInt8(StringView name, const std::int8_t* values, std::size_t count);
  ResultCode WriteArrayUint8(StringView name, const std::uint8_t* values, std::size_t count);
  ResultCode WriteArrayInt16(StringView name, const std::int16_t* values, std::size_t count);
  ResultCode WriteArrayUint16(StringView name, const std::uint16_t* values, std::size_t count);
  ResultCode WriteArrayInt32(StringView name, const std::int32_t* values, std::size_t count);
  ResultCode WriteArrayUint32(StringView name, const std::uint32_t* values, std::size_t count);
  ResultCode WriteArrayInt64(StringView name, const std::int64_t* values, std::size_t count);
  ResultCode WriteArrayUint64(StringView name, const std::uint64_t* values, std::size_t count);
  ResultCode WriteArrayFloat(StringView name, const float* values, std::size_t count);
  ResultCode WriteArrayDouble(StringView name, const double* values, std::size_t count);

  /// Copies the bytes. A null pointer is an empty buffer.
  ResultCode WriteBuffer(StringView name, const void* data, std::size_t size);
  ResultCode WriteBuffer(StringView name, const Binary& bytes);

  /// Hands the blob over as one contiguous Binary and leaves the writer empty.
  Binary CreateBinary();

 private:
  BinaryWriter writer_;
};

/// Receives the entries of a typed blob. A visit returns true to go on and false to stop; those that a
/// subclass leaves alone ignore their entry.
class QZ_API TypedBinaryVisitor {
 public:
  virtual ~TypedBinaryVisitor();

  /// An array visit owns `values` (null when `count` is 0) and releases it with `deallocateArrayChar`, as the
  /// defaults do.
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const double*& values);
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const float*& values);
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const std::uint64_t*& values);
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const std::int64_t*& values);
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const std::uint32_t*& values);
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const std::int32_t*& values);
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const std::uint16_t*& values);
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const std::int16_t*& values);
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const std::uint8_t*& values);
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const std::int8_t*& values);
  virtual bool Visit(const ZRTUnicodeString& name, std::size_t count, const bool*& values);

  /// `bytes` shares the blob.
  virtual bool Visit(const ZRTUnicodeString& name, const Binary& bytes);
  virtual bool Visit(const ZRTUnicodeString& name, double value);
  virtual bool Visit(const ZRTUnicodeString& name, float value);
  virtual bool Visit(const ZRTUnicodeString& name, std::uint64_t value);
  virtual bool Visit(const ZRTUnicodeString& name, std::int64_t value);
  virtual bool Visit(const ZRTUnicodeString& name, std::uint32_t value);
  virtual bool Visit(const ZRTUnicodeString& name, std::int32_t value);
  virtual bool Visit(const ZRTUnicodeString& name, std::uint16_t value);
  virtual bool Visit(const ZRTUnicodeString& name, std::int16_t value);
  virtual bool Visit(const ZRTUnicodeString& name, std::uint8_t value);
  virtual bool Visit(const ZRTUnicodeString& name, std::int8_t value);
  virtual bool Visit(const ZRTUnicodeString& name, bool value);
  virtual bool Visit(const ZRTUnicodeString& name, const std::vector<ZRTUnicodeString>& values);
  virtual bool Visit(const ZRTUnicodeString& name, const ZRTUnicodeString& value);
};

/// Walks a blob made by `TypedBinaryWriter`. Safe on any input.
class QZ_API TypedBinaryReader {
 public:
  explicit TypedBinaryReader(Binary blob) noexcept : blob_(std::move(blob)) {}

  /// Visits the entries in order. Returns `kOk` after the last, `kNothingDone` when a visit stopped the walk,
  /// and `kFail` at the first malformed entry, those before it having been visited.
  ResultCode Apply(TypedBinaryVisitor& visitor) const;

 private:
  Binary blob_;
};

}  // namespace QZ
