#include "core/printable.h"

#include <algorithm>

namespace QZ {
namespace {

constexpr bool isControl(char byte) { return static_cast<unsigned char>(byte) < 0x20 || byte == 0x7f; }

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

/// What `byte` takes once it is printable.
constexpr std::size_t printableSize(char byte) {
  if (!isControl(byte)) return 1;
  return byte == '\n' || byte == '\r' || byte == '\t' ? 2 : 4;
}

constexpr bool isUtf8Continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xc0) == 0x80; }

}  // namespace

std::string printable(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (auto next = text.begin();;) {
    const auto control = std::find_if(next, text.end(), isControl);
    out.append(next, control);
    if (control == text.end()) return out;
    appendEscaped(out, *control);
    next = control + 1;
  }
}

std::string printableExcerpt(std::string_view text, std::size_t maxBytes) {
  std::size_t taken = 0;
  for (std::size_t size = 0; taken < text.size() && size + printableSize(text[taken]) <= maxBytes; ++taken)
    size += printableSize(text[taken]);
  if (taken == text.size()) return printable(text);
  // The first byte left out must not be within a character.
  while (taken > 0 && isUtf8Continuation(text[taken])) --taken;
  return printable(text.substr(0, taken)) + " [cut from " + std::to_string(text.size()) + " bytes]";
}

}  // namespace QZ
