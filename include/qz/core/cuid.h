#pragma once

#include <array>
#include <compare>
#include <cstddef>

#include <qz/core/export.h>
#include <qz/core/string_view.h>

namespace QZ {

/// A 25-character identifier that is unique without coordination: "c", then in base 36 the time, a counter,
/// a fingerprint of the host and process, and a random draw.
class QZ_API Cuid {
 public:
  static constexpr std::size_t kLength = 25;
  struct GenerateTag {};
  static constexpr GenerateTag generate{};

  /// The empty Cuid, all of whose bytes are zero.
  constexpr Cuid() noexcept = default;
  /// Takes any text of 25 bytes. Another length gives the undefined Cuid, "cUndefCuidUndefCuidUndefC".
  constexpr explicit Cuid(StringView text) noexcept {
    if (text.size() != kLength) text = "cUndefCuidUndefCuidUndefC";
    for (std::size_t i = 0; i < kLength; ++i) text_[i] = text[i];
  }
  /// A fresh identifier. Thread-safe.
  explicit Cuid(GenerateTag) : Cuid(Generate()) {}
  static Cuid Generate();

  /// The 25 characters, which are followed by a NUL.
  constexpr StringView GetStringView() const noexcept { return {text_.data(), kLength}; }
  constexpr bool Empty() const noexcept { return *this == Cuid(); }
  /// FNV-1a of the characters.
  std::size_t Hash() const noexcept;

  friend constexpr auto operator<=>(const Cuid&, const Cuid&) = default;

 private:
  std::array<char, kLength + 1> text_{};
};

}  // namespace QZ

template <>
struct std::hash<QZ::Cuid> {
  std::size_t operator()(const QZ::Cuid& cuid) const noexcept { return cuid.Hash(); }
};
