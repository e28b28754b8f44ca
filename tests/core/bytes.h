/*
 * Helpers that build a Binary from chosen pieces, show where its pieces fall and spell out raw
 * bytes.
 */
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include <qz/core/binary.h>

namespace QZ::Testing {

inline Binary chainOf(std::initializer_list<StringView> pieces) {
  std::vector<Binary> binaries;
  // Each piece gets its own copy, so the views need not outlive the call.
  for (const StringView piece : pieces) binaries.push_back(Binary::Copy(piece));
  return Binary(std::move(binaries));
}

/// The pieces of `binary` joined by "+".
inline std::string shapeOf(const Binary& binary) {
  std::string shape;
  for (const BinarySlice& piece : binary) shape += (shape.empty() ? "" : "+") + piece.ToString();
  return shape;
}

/// "01 ff" as two bytes.
inline std::string fromHex(const std::string& hex) {
  std::string bytes;
  // Two digits and a separator make a step of three: "60 00 00" is read at 0, 3 and 6.
  for (std::size_t at = 0; at < hex.size(); at += 3) {
    bytes += static_cast<char>(std::stoi(hex.substr(at, 2), nullptr, 16));
  }
  return bytes;
}

}  // namespace QZ::Testing
