#pragma once

#include <algorithm>
#include <string>
#include <string_view>

// Case and blanks as protocols mean them: ASCII only, whatever the locale.
namespace QZ {

constexpr char toUpperAscii(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

inline std::string toUpperAscii(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) c = toUpperAscii(c);
  return upper;
}

constexpr bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return toUpperAscii(x) == toUpperAscii(y); });
}

constexpr bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return equalsIgnoringCase(text.substr(0, prefix.size()), prefix);
}

/// Without the spaces and tabs at both ends.
constexpr std::string_view trimBlanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

/// Takes what precedes the first `separator`, or everything, off the front of `text`; the separator goes too.
constexpr std::string_view takeUntil(std::string_view& text, std::string_view separator) {
  const std::string_view head = text.substr(0, text.find(separator));
  text.remove_prefix(std::min(text.size(), head.size() + separator.size()));
  return head;
}

}  // namespace QZ
