#pragma once

#include <cstdlib>
#include <string>
#include <utility>

namespace QZ {

/// A decimal number as `strtol` reads it; 0 when characters are left over or it does not fit `Integer`.
template <class Integer = int>
Integer parseWholeNumber(const std::string& text) {
  char* end = nullptr;
  const long long number = std::strtoll(text.c_str(), &end, 10);
  return *end == '\0' && std::in_range<Integer>(number) ? static_cast<Integer>(number) : 0;
}

}  // namespace QZ
