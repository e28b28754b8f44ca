#include <qz/core/binary_reader.h>
#include <qz/core/typed_binary.h>

/// The types that come both as a single value and as an array: name, C++ type, and the tag of each form.
#define QZ_TYPED_SCALARS(X)       \
  X(Bool, bool, 0, 13)            \
  X(Int8, std::int8_t, 1, 14)     \
  X(Uint8, std::uint8_t, 2, 15)   \
  X(Int16, std::int16_t, 3, 16)   \
  X(Uint16, std::uint16_t, 4, 17) \
  X(Int32, std::int32_t, 5, 18)   \
  X(Uint32, std::uint32_t, 6, 19) \
  X(Int64, std::int64_t, 7, 20)   \
  X(Uint64, std::uint64_t, 8, 21) \
  X(Float, float, 9, 22)          \
  X(Double, double, 10, 23)

namespace QZ {
namespace {

constexpr std::uint16_t kMagic = 0x4254;  // "TB"
constexpr std::uint16_t kVersion = 1;

constexpr std::uint8_t kStringTag = 11;
constexpr std::uint8_t kStringsTag = 12;
constexpr std::uint8_t kBufferTag = 24;

bool beginEntry(BinaryWriter& writer, StringView name, std::uint8_t tag) {
  return succeeded(writer.WriteString(name)) && succeeded(writer.WriteUint8(tag));
}

bool beginCountedEntry(BinaryWriter& writer, StringView name, std::uint8_t tag, std::uint64_t count) {
  return beginEntry(writer, name, tag) && succeeded(writer.WriteUint64(count));
}

ResultCode outcomeOf(bool written) { return written ? kOk : kOutOfMemory; }

/// Reads one entry after another and hands it to a visitor.
class EntryWalker {
 public:
  EntryWalker(BinaryReader& reader, TypedBinaryVisitor& visitor) : reader_(reader), visitor_(visitor) {}

  ResultCode VisitNext() {
    std::uint8_t tag = 0;
    if (failed(reader_.ReadString(name_)) || failed(reader_.ReadUint8(tag))) return kFail;
    switch (tag) {
#define QZ_VISIT_CASES(Name, Type, tag, arrayTag)       \
  case tag:                                             \
    return VisitValue<Type>(&BinaryReader::Read##Name); \
  case arrayTag:                                        \
    return VisitArray<Type>(&BinaryReader::ReadArray##Name);
      QZ_TYPED_SCALARS(QZ_VISIT_CASES)
      case kStringTag:
        return VisitValue<ZRTUnicodeString>(&BinaryReader::ReadString);
      case kStringsTag:
        return VisitStrings();
      case kBufferTag:
        return VisitBuffer();
      default:
        return kFail;
    }
  }

 private:
  template <class T>
  ResultCode VisitValue(ResultCode (BinaryReader::*read)(T&)) {
    T value{};
    return failed((reader_.*read)(value)) ? kFail : Visit(value);
  }

  template <class T>
  ResultCode VisitArray(ResultCode (BinaryReader::*read)(std::size_t, const T*&)) {
    std::uint64_t count = 0;
    const T* values = nullptr;
    if (failed(reader_.ReadUint64(count)) || failed((reader_.*read)(count, values))) return kFail;
    return Visit(count, values);
  }

  ResultCode VisitStrings() {
    std::uint64_t count = 0;
    std::vector<ZRTUnicodeString> values;
    if (failed(reader_.ReadUint64(count)) || failed(reader_.ReadStrings(count, values))) return kFail;
    return Visit(values);
  }

  ResultCode VisitBuffer() {
    std::uint64_t size = 0;
    Binary bytes;
    if (failed(reader_.ReadUint64(size)) || (size != 0 && failed(reader_.ReadBinary(size, bytes))))
      return kFail;
    return Visit(bytes);
  }

  template <class... Value>
  ResultCode Visit(Value&... value) {
    return visitor_.Visit(name_, value...) ? kOk : kNothingDone;
  }

  BinaryReader& reader_;
  TypedBinaryVisitor& visitor_;
  ZRTUnicodeString name_;
};

}  // namespace

TypedBinaryWriter::TypedBinaryWriter(std::size_t capacity) : writer_(capacity) {
  writer_.WriteUint16(kMagic);
  writer_.WriteUint16(kVersion);
}

#define QZ_DEFINE_WRITES(Name, Type, tag, arrayTag)                                                        \
  ResultCode TypedBinaryWriter::Write##Name(StringView name, Type value) {                                 \
    return outcomeOf(beginEntry(writer_, name, tag) && succeeded(writer_.Write##Name(value)));             \
  }                                                                                                        \
  ResultCode TypedBinaryWriter::WriteArray##Name(StringView name, const Type* values, std::size_t count) { \
    return outcomeOf(beginCountedEntry(writer_, name, arrayTag, values ? count : 0) &&                     \
                     succeeded(writer_.WriteArray##Name(values, count)));                                  \
  }
QZ_TYPED_SCALARS(QZ_DEFINE_WRITES)

ResultCode TypedBinaryWriter::WriteString(StringView name, StringView value) {
  return beginEntry(writer_, name, kStringTag) ? writer_.WriteString(value) : kOutOfMemory;
}

ResultCode TypedBinaryWriter::WriteStrings(StringView name, const std::vector<ZRTUnicodeString>& values) {
  if (!beginCountedEntry(writer_, name, kStringsTag, values.size())) return kOutOfMemory;
  return writer_.WriteStrings(values);
}

ResultCode TypedBinaryWriter::WriteBuffer(StringView name, const void* data, std::size_t size) {
  return outcomeOf(beginCountedEntry(writer_, name, kBufferTag, data ? size : 0) &&
                   succeeded(writer_.WriteBuffer(data, size)));
}

ResultCode TypedBinaryWriter::WriteBuffer(StringView name, const Binary& bytes) {
  return outcomeOf(beginCountedEntry(writer_, name, kBufferTag, bytes.GetSize()) &&
                   succeeded(writer_.WriteBuffer(bytes)));
}

Binary TypedBinaryWriter::CreateBinary() { return writer_.CreateBinary(true); }

TypedBinaryVisitor::~TypedBinaryVisitor() = default;

#define QZ_DEFINE_VISITS(Name, Type, tag, arrayTag)                                           \
  bool TypedBinaryVisitor::Visit(const ZRTUnicodeString&, Type) { return true; }              \
  bool TypedBinaryVisitor::Visit(const ZRTUnicodeString&, std::size_t, const Type*& values) { \
    deallocateArrayChar(std::exchange(values, nullptr));                                      \
    return true;                                                                              \
  }
QZ_TYPED_SCALARS(QZ_DEFINE_VISITS)

bool TypedBinaryVisitor::Visit(const ZRTUnicodeString&, const Binary&) { return true; }
bool TypedBinaryVisitor::Visit(const ZRTUnicodeString&, const std::vector<ZRTUnicodeString>&) { return true; }
bool TypedBinaryVisitor::Visit(const ZRTUnicodeString&, const ZRTUnicodeString&) { return true; }

ResultCode TypedBinaryReader::Apply(TypedBinaryVisitor& visitor) const {
  BinaryReader reader(blob_);
  std::uint16_t magic = 0;
  std::uint16_t version = 0;
  reader.ReadUint16(magic);
  reader.ReadUint16(version);
  if (magic != kMagic || version != kVersion) return kFail;

  EntryWalker walker(reader, visitor);
  ResultCode result = kOk;
  while (result == kOk && reader.Remains()) result = walker.VisitNext();
  return result;
}

}  // namespace QZ
