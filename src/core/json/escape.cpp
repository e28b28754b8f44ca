/*
 * Converts between plain text and the inside of JSON strings. Escaping looks up a table built at
 * compile time and hands unchanged stretches and escape sequences to a sink, which appends them to
 * a string or a `BinaryWriter`. Unescaping copies up to each backslash and decodes what follows,
 * and the string overloads wrap the version that writes to a caller's buffer.
 */
#include <array>
#include <charconv>
#include <optional>
#include <utility>

#include <qz/core/binary_writer.h>
#include <qz/core/json/escape.h>

#include "core/json/escaping.h"
#include "core/utf8.h"

namespace JSON {

using QZ::StringView;

namespace {

constexpr std::size_t kHexDigits = 4;

/// The bytes that have a two-character escape, and the letter that follows the backslash.
constexpr std::pair<char, char> kShortEscapes[] = {{'"', '"'},  {'\\', '\\'}, {'\b', 'b'}, {'\f', 'f'},
                                                   {'\n', 'n'}, {'\r', 'r'},  {'\t', 't'}};

struct EscapeSequence {
  // Holds up to six characters, of which `size` are in use; there is no terminator.
  std::array<char, 2 + kHexDigits> text;
  std::size_t size;
};

/// For each byte up to the backslash: its short escape, else "\u0000" to "\u001f" for a control byte.
constexpr auto kEscapeSequences = [] {
  constexpr std::string_view kHex = "0123456789abcdef";
  std::array<EscapeSequence, '\\' + 1> escapes{};
  for (std::size_t i = 0; i < ' '; ++i)
    escapes[i] = {{'\\', 'u', '0', '0', kHex[i / 16], kHex[i % 16]}, 2 + kHexDigits};
  for (const auto& [byte, letter] : kShortEscapes)
    escapes[static_cast<unsigned char>(byte)] = {{'\\', letter}, 2};
  return escapes;
}();

/// What an escape that is not "\u" stands for; an unknown letter stands for itself.
char byteEscapedAs(char letter) {
  for (const auto& [byte, shortLetter] : kShortEscapes) {
    if (shortLetter == letter) return byte;
  }
  return letter;
}

std::optional<char16_t> leadingHexCode(StringView text) {
  if (text.size() < kHexDigits) return std::nullopt;
  std::uint16_t code = 0;
  const char* const end = text.data() + kHexDigits;
  // All four digits must be hexadecimal: "12G4" stops at the third character and gives nothing.
  if (std::from_chars(text.data(), end, code, 16).ptr != end) return std::nullopt;
  return code;
}

}  // namespace

StringView escapeSequenceOf(char special) {
  // The table ends at the backslash, and a byte without an escape has an empty entry, so `special`
  // must be one that `findSpecialByte` stops at.
  const EscapeSequence& escape = kEscapeSequences[static_cast<unsigned char>(special)];
  return {escape.text.data(), escape.size};
}

std::string Escape(StringView text) {
  std::string escaped;
  escaped.reserve(text.size());
  escapeInto(text, [&](StringView run) { escaped += run; });
  return escaped;
}

void Escape(StringView text, QZ::BinaryWriter& out, bool quoted) {
  const auto write = [&](StringView run) { out.WriteBuffer(run); };
  // With `quoted`, the outer quotes of a string value are passed through unescaped.
  quoted ? escapeValueInto(text, write) : escapeInto(text, write);
}

void Escape(const QZ::Binary& text, QZ::BinaryWriter& out, bool quoted) {
  Escape(QZ::BinarySlice(text).View(), out, quoted);
}

void Escape(StringView text, ZRTUnicodeString& out) { out.Append(ZRTUnicodeString(Escape(text))); }

void Unescape(StringView text, char* out, std::size_t& size) {
  char* const first = out;
  for (;;) {
    const StringView plain = text.Sub(0, text.find('\\'));
    out = std::copy(plain.begin(), plain.end(), out);
    text.RemovePrefix(plain.size() + 1);
    // Ends the loop when no backslash is left, and also drops a lone backslash at the very end.
    if (text.empty()) break;

    const char letter = text.front();
    text.RemovePrefix(1);
    if (const auto code = letter == 'u' ? leadingHexCode(text) : std::nullopt) {
      out = QZ::encodeUtf8(*code, out);
      text.RemovePrefix(kHexDigits);
    } else {
      *out++ = byteEscapedAs(letter);
    }
  }
  size = static_cast<std::size_t>(out - first);
}

std::string Unescape(StringView text) {
  std::string bytes(text.size(), '\0');
  std::size_t size = 0;
  Unescape(text, bytes.data(), size);
  bytes.resize(size);
  return bytes;
}

void Unescape(StringView text, ZRTUnicodeString& out) {
  const std::string bytes = Unescape(text);
  out.Reset();
  for (const char byte : bytes) out.Append(byte);
}

}  // namespace JSON
