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

}  // namespace QZ
