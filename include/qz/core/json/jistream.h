#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace JSON {

class JOStream;
class JVisitor;

/// A parsed JSON object. Parsing checks the whole text but indexes only the top level; nested values are
/// parsed when they are read.
///
/// Reads never fail: a member that is missing, of another kind or out of range gives false, 0 or an empty
/// value. A view that was read stays valid while the object, or a copy made since, keeps its content. Copies
/// share the text and may be used on different threads; one object must not be used by two at once.
class QZ_API JIStream {
 public:
  /// The name is unescaped. The value is its JSON text, except that a string stands unescaped between its
  /// quotes: the form that `JOStream::AddRawObject` takes.
  struct Member {
    QZ::StringView name;
    QZ::StringView value;
  };

  JIStream() = default;
  explicit JIStream(const JOStream& object);

  /// Replaces the content with a copy of `text`, which must be one object nested at most 256 deep. A failure
  /// leaves the object empty. Of a repeated name the last value wins, or without `allowRepeated` parsing
  /// fails.
  bool Parse(QZ::StringView text, bool allowRepeated = true);
  /// The same, sharing the bytes of `text` instead of copying them.
  bool Parse(const QZ::Binary& text, bool allowRepeated = true);
  /// The same in place: `text` must outlive the object, its copies and the views read from them.
  bool ParseView(QZ::StringView text, bool allowRepeated = true);
  /// Parses a UTF-8 or Latin-1 file. One that cannot be read leaves the object unchanged.
  bool ParseFile(QZ::StringView path, bool allowRepeated = true);
  /// Parses simple XML: elements become members and leaves become strings. Attributes are dropped, entities
  /// are not decoded, and the last of repeated elements wins. Malformed XML leaves the object unchanged.
  bool ParseXML(QZ::StringView text);
  /// The elements of an array of objects; empty when `text` is anything else.
  static std::vector<JIStream> ParseJSONArray(QZ::StringView text);

  bool Exist(QZ::StringView name) const { return !ReadRawObject(name).empty(); }
  bool IsNullValue(QZ::StringView name) const { return ReadRawObject(name).starts_with('n'); }
  bool Empty() const noexcept { return members_.empty(); }
  std::size_t GetPropertiesCount() const noexcept { return members_.size(); }
  /// The members in the byte order of their names.
  std::span<const Member> GetMembers() const noexcept { return members_; }
  void Delete(QZ::StringView name);

  bool ReadBoolean(QZ::StringView name) const { return ReadRawObject(name).starts_with('t'); }
  /// Integers are read up to the first byte that is not a digit: 12.7 gives 12 and 1e3 gives 1.
  std::int8_t ReadInt8(QZ::StringView name) const;
  std::uint8_t ReadUint8(QZ::StringView name) const;
  std::int16_t ReadInt16(QZ::StringView name) const;
  std::uint16_t ReadUint16(QZ::StringView name) const;
  std::int32_t ReadInt32(QZ::StringView name) const;
  std::uint32_t ReadUint32(QZ::StringView name) const;
  std::int64_t ReadInt64(QZ::StringView name) const;
  std::uint64_t ReadUint64(QZ::StringView name) const;
  std::int32_t ReadInteger(QZ::StringView name) const { return ReadInt32(name); }
  std::uint32_t ReadUnsigned(QZ::StringView name) const { return ReadUint32(name); }
  float ReadFloat(QZ::StringView name) const;
  double ReadDouble(QZ::StringView name) const;
  QZ::StringView ReadStringView(QZ::StringView name) const;
  std::string ReadStdString(QZ::StringView name) const { return ReadStringView(name).ToString(); }
  ZRTUnicodeString ReadString(QZ::StringView name) const { return ZRTUnicodeString(ReadStringView(name)); }
  /// Decodes a Base64 string.
  QZ::Binary ReadBinary(QZ::StringView name) const;
  /// The result does not depend on this object, nor on the text given to `ParseView`.
  JIStream ReadObject(QZ::StringView name) const;
  /// The value as `Member` describes it; empty when there is no such member.
  QZ::StringView ReadRawObject(QZ::StringView name) const;
  ZRTUnicodeString ReadRawString(QZ::StringView name) const { return ZRTUnicodeString(ReadRawObject(name)); }

  /// Each element is read like a single value, so one of another kind keeps its place as a default.
  std::vector<bool> ReadBooleans(QZ::StringView name) const;
  std::vector<std::int8_t> ReadInt8s(QZ::StringView name) const;
  std::vector<std::uint8_t> ReadUint8s(QZ::StringView name) const;
  std::vector<std::int16_t> ReadInt16s(QZ::StringView name) const;
  std::vector<std::uint16_t> ReadUint16s(QZ::StringView name) const;
  std::vector<std::int32_t> ReadInt32s(QZ::StringView name) const;
  std::vector<std::uint32_t> ReadUint32s(QZ::StringView name) const;
  std::vector<std::int64_t> ReadInt64s(QZ::StringView name) const;
  std::vector<std::uint64_t> ReadUint64s(QZ::StringView name) const;
  std::vector<float> ReadFloats(QZ::StringView name) const;
  std::vector<double> ReadDoubles(QZ::StringView name) const;
  std::vector<std::int32_t> ReadIntegers(QZ::StringView name) const { return ReadInt32s(name); }
  std::vector<QZ::StringView> ReadStringViews(QZ::StringView name) const;
  std::vector<std::string> ReadStdStrings(QZ::StringView name) const;
  std::vector<ZRTUnicodeString> ReadStrings(QZ::StringView name) const;
  std::vector<QZ::Binary> ReadBinaries(QZ::StringView name) const;
  std::vector<JIStream> ReadObjects(QZ::StringView name) const;

  /// Adds every member to `object`.
  void Fill(JOStream& object) const;

  /// Hands each member to `visitor` as a typed value, in name order, and returns its `EndOfFile()`. An array
  /// has the type of its first element; one that starts with an array or null is not visited. A visit that
  /// answers false, unless it is of "$schema", ends the walk with false and that name in `*stopName`.
  bool Apply(JVisitor& visitor, QZ::StringView* stopName = nullptr) const;
  /// The same walk with raw values: objects and arrays made wholly of objects are parsed, other arrays come
  /// as their elements' texts, and everything else as its text.
  bool ApplyRaw(JVisitor& visitor, QZ::StringView* stopName = nullptr) const;

 private:
  bool Load(QZ::StringView text, QZ::Binary owner, bool allowRepeated);
  JIStream ParseNested(QZ::StringView value) const;
  std::vector<JIStream> ParseNestedArray(QZ::StringView array) const;
  bool VisitTyped(JVisitor& visitor, const Member& member) const;
  bool VisitRaw(JVisitor& visitor, const Member& member) const;

  std::vector<Member> members_;
  /// What the views point into: the text (empty after `ParseView`) and the strings that had escapes.
  QZ::Binary text_;
  mutable std::vector<QZ::Binary> unescaped_;
};

}  // namespace JSON
