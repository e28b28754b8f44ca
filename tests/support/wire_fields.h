#pragma once

#include <string>
#include <type_traits>

namespace QZ::Testing {

/// Numbers as the little-endian bytes of their type, and texts as they are, one after the other: records
/// written without the product's own codecs.
template <class... Fields>
std::string wire(const Fields&... fields) {
  std::string out;
  const auto append = [&]<class Field>(const Field& field) {
    if constexpr (std::is_arithmetic_v<Field>) {
      out.append(reinterpret_cast<const char*>(&field), sizeof field);
    } else {
      out += field;
    }
  };
  (append(fields), ...);
  return out;
}

}  // namespace QZ::Testing
