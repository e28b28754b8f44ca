#include <qz/core/unicode_string.h>

#include "core/utf8.h"

namespace {

constexpr char16_t kReplacement = 0xFFFD;

struct Character {
  char32_t code;
  std::size_t bytes;

  std::size_t Units() const { return code > 0xFFFF ? 2 : 1; }
  char16_t Unit(std::size_t index) const {
    if (Units() == 1) return static_cast<char16_t>(code);
    return static_cast<char16_t>(index == 0 ? 0xD800 + ((code - 0x10000) >> 10) : 0xDC00 + (code & 0x3FF));
  }
};

Character firstCharacter(std::string_view text) {
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) return {first, 1};
  const std::size_t length = QZ::utf8SequenceLength(text);
  if (length == 0 || first < 0xC2 || first > 0xF4) return {kReplacement, 1};

  char32_t code = first & (0x7Fu >> length);
  for (std::size_t i = 1; i < length; ++i) code = (code << 6) | (text[i] & 0x3F);
  return {code <= 0x10FFFF ? code : kReplacement, length};
}

/// The longest run of whole characters at the start of a text that has at most `maxUnits` units.
struct Prefix {
  std::size_t bytes = 0;
  std::size_t units = 0;
};

Prefix prefixOf(std::string_view text, std::size_t maxUnits) {
  Prefix prefix;
  while (prefix.bytes < text.size()) {
    const Character next = firstCharacter(text.substr(prefix.bytes));
    if (next.Units() > maxUnits - prefix.units) break;
    prefix.bytes += next.bytes;
    prefix.units += next.Units();
  }
  return prefix;
}

}  // namespace

void ZRTUnicodeString::ConvertToUTF8(char* buffer, std::size_t& size) const {
  size = buffer ? utf8_.copy(buffer, size) : utf8_.size();
}

std::size_t ZRTUnicodeString::GetLengthInChar() const noexcept { return prefixOf(utf8_, utf8_.size()).units; }

ZRTUnicodeChar ZRTUnicodeString::operator[](std::size_t index) const noexcept {
  const Prefix before = prefixOf(utf8_, index);
  if (before.bytes == utf8_.size()) return {};
  return firstCharacter(std::string_view(utf8_).substr(before.bytes)).Unit(index - before.units);
}

void ZRTUnicodeString::Append(ZRTUnicodeChar character) {
  char bytes[3];
  utf8_.append(bytes, QZ::encodeUtf8(character.GetCode(), bytes));
}

void ZRTUnicodeString::Resize(std::size_t length) {
  const Prefix kept = prefixOf(utf8_, length);
  const bool splitsPair = kept.units < length && kept.bytes < utf8_.size();
  utf8_.resize(kept.bytes);
  if (splitsPair) {
    Append(kReplacement);
  } else {
    utf8_.append(length - kept.units, '\0');
  }
}
