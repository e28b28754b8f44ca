#include "core/printable.h"

#include "core/utf8.h"

namespace QZ {
namespace {

/// U+0080 to U+009F: a terminal may take each for the 8-bit form of an escape sequence, such as CSI.
constexpr unsigned char kC1Lead = 0xC2;
constexpr unsigned char kLastC1Second = 0x9F;

constexpr bool isAsciiControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

/// The bytes of the character at the front of the non-empty `text` when they may stand as they are: a
/// printable ASCII byte, or the whole well-formed sequence of a character that is no control. 0 when the
/// first byte is to be escaped, alone.
std::size_t plainLength(std::string_view text) {
  const auto first = static_cast<unsigned char>(text[0]);
  if (first < 0x80) return isAsciiControl(first) ? 0 : 1;
  const std::size_t length = wellFormedLength(text);
  const bool c1 = first == kC1Lead && length == 2 && static_cast<unsigned char>(text[1]) <= kLastC1Second;
  return c1 ? 0 : length;
}

/// What `byte` takes once escaped.
constexpr std::size_t escapedSize(char byte) { return byte == '\n' || byte == '\r' || byte == '\t' ? 2 : 4; }

void appendEscaped(std::string& out, char byte) {
  constexpr std::string_view kHex = "0123456789abcdef";
  switch (byte) {
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    default: {
      const auto code = static_cast<unsigned char>(byte);
      out.append({'\\', 'x', kHex[code >> 4], kHex[code & 0xf]});
    }
  }
}

/// One character as it stands, or one byte escaped.
struct Unit {
  std::size_t bytes;
  std::size_t printedSize;
  bool plain;
};

Unit unitAt(std::string_view text) {
  const std::size_t plain = plainLength(text);
  return plain > 0 ? Unit{plain, plain, true} : Unit{1, escapedSize(text[0]), false};
}

void appendUnits(std::string& out, std::string_view text) {
  while (!text.empty()) {
    const Unit unit = unitAt(text);
    if (unit.plain) {
      out.append(text.substr(0, unit.bytes));
    } else {
      appendEscaped(out, text[0]);
    }
    text.remove_prefix(unit.bytes);
  }
}

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  appendUnits(out, text);
  return out;
}

std::string printableExcerpt(std::string_view text, std::size_t maxBytes) {
  std::size_t taken = 0;
  for (std::size_t size = 0; taken < text.size();) {
    const Unit unit = unitAt(text.substr(taken));
    if (size + unit.printedSize > maxBytes) break;
    size += unit.printedSize;
    taken += unit.bytes;
  }
  if (taken == text.size()) return printable(text);
  return printable(text.substr(0, taken)) + " [cut from " + std::to_string(text.size()) + " bytes]";
}

}  // namespace QZ
