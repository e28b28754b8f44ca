#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/message.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>

namespace JSON {

class JIStream;
class MemberLog;

/// A JSON object under construction. Its text is compact and lists the members in the byte order of their
/// names. Values are copied when they are added, and replace any earlier value of the same name.
///
///     Message request = JOStream().Add("_", "id?").Add("pool", pool).Add("count", 3).ToMessage();
///
/// Copies are independent, and a moved-from object is empty. Only const members may be called concurrently.
class QZ_API JOStream {
 public:
  JOStream() noexcept = default;
  /// Copies every member of `object`.
  explicit JOStream(const JIStream& object);
  JOStream(const JOStream& other);
  JOStream(JOStream&& other) noexcept;
  JOStream& operator=(const JOStream& other);
  JOStream& operator=(JOStream&& other) noexcept;
  ~JOStream();

  /// Adds a text of any kind, a bool, a number (NaN and the infinities become null), a `QZ::Binary` (as a
  /// Base64 string), a `JOStream`, or a `std::vector` of any of these.
  template <class Value>
  JOStream& Add(QZ::StringView name, const Value& value) {
    BeginMember(name);
    Put(value);
    return EndMember();
  }
  JOStream& AddNullValue(QZ::StringView name);
  /// Adds JSON text, which is not checked. A string is given unescaped between its quotes, as
  /// `JIStream::ReadRawObject` returns it.
  JOStream& AddRawObject(QZ::StringView name, QZ::StringView value);
  JOStream& AddRawString(QZ::StringView name, QZ::StringView value) { return AddRawObject(name, value); }
  JOStream& Delete(QZ::StringView name);

  /// The compact text.
  QZ::Message ToMessage() const;
  std::string ToString() const;
  ZRTUnicodeString Stringify() const;
  /// The text and a NUL that `size` does not count, to be released with `QZ::deallocateArrayChar`.
  [[nodiscard]] char* ToBuffer(std::size_t& size) const;
  /// False when the file could not be written in full.
  bool WriteFile(QZ::StringView path) const;

  /// The text with one member or element per line and two spaces per level; `newline` ends it with a line
  /// feed.
  std::string PrettyStringifyToStd(bool newline = false) const;
  ZRTUnicodeString PrettyStringify(bool newline = false) const;
  bool WritePrettyFile(QZ::StringView path) const;

 private:
  void BeginMember(QZ::StringView name);
  JOStream& EndMember();

  void Put(QZ::StringView text);
  void Put(const QZ::Binary& bytes);
  void Put(const JOStream& object);
  template <class Number>
    requires std::is_arithmetic_v<Number>
  void Put(Number number) {
    if constexpr (std::same_as<Number, bool>) {
      PutVerbatim(number ? "true" : "false");
    } else if constexpr (std::floating_point<Number>) {
      PutDouble(static_cast<double>(number));
    } else if constexpr (std::signed_integral<Number>) {
      PutSigned(number);
    } else {
      PutUnsigned(number);
    }
  }
  template <class Element>
  void Put(const std::vector<Element>& elements) {
    PutVerbatim("[");
    for (std::size_t i = 0; i < elements.size(); ++i) {
      if (i != 0) PutVerbatim(",");
      Put(elements[i]);
    }
    PutVerbatim("]");
  }
  void PutVerbatim(QZ::StringView text);
  void PutSigned(std::int64_t number);
  void PutUnsigned(std::uint64_t number);
  void PutDouble(double number);

  /// Owned; null until the first member is added.
  MemberLog* members_ = nullptr;
};

}  // namespace JSON
