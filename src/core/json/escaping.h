#pragma once

#include <bit>
#include <cstdint>
#include <cstring>

#include <qz/core/string_view.h>

namespace JSON {

/// The first byte of [`at`, `end`) that cannot stand in a JSON string as it is, or `end`.
inline const char* findSpecialByte(const char* at, const char* end) {
  constexpr std::uint64_t kEachByte = 0x0101010101010101;
  // Sets the top bit of the first byte below `limit`; the bytes after that one may be flagged wrongly.
  constexpr auto below = [](std::uint64_t bytes, std::uint64_t limit) {
    return (bytes - kEachByte * limit) & ~bytes & (kEachByte * 0x80);
  };
  for (std::uint64_t bytes = 0; end - at >= 8; at += 8) {
    std::memcpy(&bytes, at, sizeof bytes);
    const std::uint64_t found =
        below(bytes, ' ') | below(bytes ^ (kEachByte * '"'), 1) | below(bytes ^ (kEachByte * '\\'), 1);
    if (found != 0) return at + std::countr_zero(found) / 8;
  }
  while (at != end && static_cast<unsigned char>(*at) >= ' ' && *at != '"' && *at != '\\') ++at;
  return at;
}

/// What stands in a string for a byte that `findSpecialByte` finds.
QZ::StringView escapeSequenceOf(char special);

/// Passes the escaped `text` to `sink`, each stretch of unchanged bytes in one call.
template <class Sink>
void escapeInto(QZ::StringView text, Sink&& sink) {
  const char* const end = text.data() + text.size();
  for (const char* at = text.data(); at != end;) {
    const char* const special = findSpecialByte(at, end);
    if (special != at) sink(QZ::StringView(at, static_cast<std::size_t>(special - at)));
    if (special == end) return;
    sink(escapeSequenceOf(*special));
    at = special + 1;
  }
}

/// The same for a raw value, of which only the inside of a string is escaped.
template <class Sink>
void escapeValueInto(QZ::StringView value, Sink&& sink) {
  if (value.size() <= 2 || value.front() != '"') return sink(value);
  sink(value.Sub(0, 1));
  escapeInto(value.Sub(1, value.size() - 2), sink);
  sink(value.Sub(value.size() - 1));
}

}  // namespace JSON
