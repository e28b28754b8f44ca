#pragma once

#include <compare>
#include <cstddef>
#include <string>

#include <qz/core/export.h>
#include <qz/core/string_view.h>

/// One UTF-16 unit of a `ZRTUnicodeString`.
class ZRTUnicodeChar {
 public:
  constexpr ZRTUnicodeChar(char16_t unit = 0) noexcept : unit_(unit) {}
  /// The byte is taken as Latin-1.
  constexpr ZRTUnicodeChar(char byte) noexcept : unit_(static_cast<unsigned char>(byte)) {}

  constexpr char16_t GetCode() const noexcept { return unit_; }
  friend constexpr bool operator==(ZRTUnicodeChar, ZRTUnicodeChar) = default;

 private:
  char16_t unit_;
};

/// Unicode text, as the public interface hands it to applications.
///
/// It holds the UTF-8 bytes it was built from, well-formed or not, so conversions lose nothing and it passes
/// for a `QZ::StringView` without a copy. Lengths and indexes count UTF-16 units and take linear time; a byte
/// that belongs to no UTF-8 sequence counts as one U+FFFD.
class QZ_API ZRTUnicodeString {
 public:
  ZRTUnicodeString() = default;
  /// From UTF-8. A null pointer gives the empty string.
  explicit ZRTUnicodeString(QZ::StringView utf8) : utf8_(utf8.ToStd()) {}
  ZRTUnicodeString(const char* utf8, std::size_t size) : ZRTUnicodeString(QZ::StringView(utf8, size)) {}

  /// Replaces the content.
  void BuildFromUTF8(const char* utf8, std::size_t size) { utf8_ = QZ::StringView(utf8, size).ToStd(); }
  /// With a null `buffer`, sets `size` to the length of the UTF-8 form. Otherwise writes at most `size` bytes
  /// of it, without a terminator, and sets `size` to the number written.
  void ConvertToUTF8(char* buffer, std::size_t& size) const;
  /// The UTF-8 form, NUL-terminated; valid until the string changes.
  const char* ConvertToChar() const noexcept { return utf8_.c_str(); }
  operator QZ::StringView() const noexcept { return utf8_; }

  std::size_t GetLengthInChar() const noexcept;
  /// The unit at `index`; NUL beyond the end.
  ZRTUnicodeChar operator[](std::size_t index) const noexcept;

  void Append(const ZRTUnicodeString& text) { utf8_ += text.utf8_; }
  void Append(ZRTUnicodeChar character);
  /// Cuts the string to `length` units, or pads it with NULs. Half of a surrogate pair becomes U+FFFD.
  void Resize(std::size_t length);
  void Reset() noexcept { utf8_.clear(); }

  friend auto operator<=>(const ZRTUnicodeString&, const ZRTUnicodeString&) = default;
  friend bool operator==(const ZRTUnicodeString&, const ZRTUnicodeString&) = default;
  bool operator==(const char* utf8) const noexcept { return utf8_ == QZ::StringView(utf8).ToStd(); }

 private:
  std::string utf8_;
};

namespace QZ {

inline std::string toUtf8String(const ZRTUnicodeString& text) { return StringView(text).ToString(); }
inline ZRTUnicodeString fromUtf8String(StringView utf8) { return ZRTUnicodeString(utf8); }

}  // namespace QZ
