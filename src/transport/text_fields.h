#pragma once

#include <algorithm>
#include <charconv>
#include <optional>
#include <string_view>

// Small readers for the texts that transports are configured and negotiated with.

namespace QZ {

/// Cuts off and returns the text before the first of `separators`, or all of it. The separator is dropped.
inline std::string_view takeField(std::string_view& text, std::string_view separators) {
  const std::string_view field = text.substr(0, text.find_first_of(separators));
  text.remove_prefix(std::min(field.size() + 1, text.size()));
  return field;
}

/// Drops `prefix` if the text begins with it, and tells whether it did.
inline bool takePrefix(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return false;
  text.remove_prefix(prefix.size());
  return true;
}

/// The decimal number that the text begins with; nothing when there is none or it does not fit.
template <class Number>
std::optional<Number> readLeadingNumber(std::string_view text) {
  Number number = 0;
  if (std::from_chars(text.data(), text.data() + text.size(), number).ec != std::errc()) return std::nullopt;
  return number;
}

/// The decimal number that the text spells, blanks before it allowed; 0 when it is anything else.
/// A number that does not fit becomes the nearest int.
int readIntOrZero(std::string_view text);

/// The same, but whatever follows the digits is ignored.
int readLeadingInt(std::string_view text);

}  // namespace QZ
