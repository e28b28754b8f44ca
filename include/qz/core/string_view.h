#pragma once

#include <cstddef>
#include <iosfwd>
#include <string>
#include <string_view>

#include <qz/core/export.h>

class ZRTUnicodeString;

namespace QZ {

/// A non-owning view of bytes, usually UTF-8. Whoever makes a view keeps the bytes alive.
///
/// It is a `std::string_view` that tolerates null pointers and out-of-range positions, and it compares,
/// hashes and formats like one. A parameter of this type accepts literals, `std::string`,
/// `std::string_view` and `ZRTUnicodeString` alike, so one overload serves them all.
class QZ_API StringView : public std::string_view {
 public:
  constexpr StringView() noexcept = default;
  constexpr StringView(std::string_view text) noexcept : std::string_view(text) {}
  StringView(const std::string& text) noexcept : std::string_view(text) {}
  /// A null pointer gives the empty view.
  constexpr StringView(const char* text) noexcept
      : std::string_view(text, text ? traits_type::length(text) : 0) {}
  constexpr StringView(const char* text, std::size_t size) noexcept
      : std::string_view(text, text ? size : 0) {}

  constexpr const char* Data() const noexcept { return data(); }
  constexpr std::size_t Size() const noexcept { return size(); }

  constexpr bool StartsWith(StringView prefix) const noexcept { return starts_with(prefix); }
  constexpr bool EndsWith(StringView suffix) const noexcept { return ends_with(suffix); }

  /// Counts and positions beyond the end are cut to the view's size.
  constexpr void RemovePrefix(std::size_t count) noexcept { remove_prefix(Clamp(count)); }
  constexpr void RemoveSuffix(std::size_t count) noexcept { remove_suffix(Clamp(count)); }
  constexpr StringView Sub(std::size_t position, std::size_t length = npos) const noexcept {
    return substr(Clamp(position), length);
  }

  constexpr std::string_view ToStd() const noexcept { return *this; }
  std::string ToString() const { return std::string(ToStd()); }
  operator std::string() const { return ToString(); }
  ZRTUnicodeString ToUnicode() const;

  /// Writes the bytes unformatted.
  friend std::ostream& operator<<(std::ostream& out, const StringView& text) { return text.WriteTo(out); }

 private:
  constexpr std::size_t Clamp(std::size_t count) const noexcept { return count < size() ? count : size(); }
  std::ostream& WriteTo(std::ostream& out) const;
};

}  // namespace QZ

template <>
struct std::hash<QZ::StringView> : std::hash<std::string_view> {};
