#include <algorithm>
#include <array>

#include <qz/core/binary.h>

namespace QZ {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::uint8_t, 256> kValues = [] {
  std::array<std::uint8_t, 256> values{};
  std::uint8_t next = 0;
  for (const char letter : kAlphabet) values[static_cast<unsigned char>(letter)] = next++;
  values['-'] = values['.'] = values['+'];
  values['_'] = values[','] = values['/'];
  return values;
}();

}  // namespace

std::string Binary::ToBase64() const {
  const BinarySlice bytes(*this);
  return ToBase64(bytes.GetData(), bytes.GetSize());
}

std::string Binary::ToBase64(const void* data, std::size_t size) {
  if (!data) return {};
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string text((size + 2) / 3 * 4, '=');
  char* out = text.data();
  for (std::size_t at = 0; at < size; at += 3, out += 4) {
    const std::size_t count = std::min<std::size_t>(3, size - at);
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < count; ++i) group |= std::uint32_t{bytes[at + i]} << (16 - 8 * i);
    for (std::size_t i = 0; i <= count; ++i) out[i] = kAlphabet[(group >> (18 - 6 * i)) & 0x3F];
  }
  return text;
}

Binary Binary::FromBase64(StringView text) {
  if (text.size() % 4 != 0) return {};
  Binary bytes = Allocate(text.size() / 4 * 3);
  char* out = bytes.GetWritableData();
  for (std::size_t at = 0; at < text.size(); at += 4) {
    std::uint32_t group = 0;
    for (std::size_t i = 0; i < 4; ++i)
      group = (group << 6) | kValues[static_cast<unsigned char>(text[at + i])];
    for (const int shift : {16, 8, 0}) *out++ = static_cast<char>(group >> shift);
  }
  const std::size_t padding = text.EndsWith("==") ? 2 : text.EndsWith("=") ? 1 : 0;
  bytes.Truncate(bytes.GetSize() - padding);
  return bytes;
}

}  // namespace QZ
