#include "transport/text_fields.h"

#include <climits>
#include <cstdlib>
#include <string>

#include "core/whole_number.h"

namespace QZ {
namespace {

int nearestInt(long long number) { return static_cast<int>(std::clamp<long long>(number, INT_MIN, INT_MAX)); }

}  // namespace

int readIntOrZero(std::string_view text) {
  return nearestInt(parseWholeNumber<long long>(std::string(text)));
}

int readLeadingInt(std::string_view text) {
  return nearestInt(std::strtoll(std::string(text).c_str(), nullptr, 10));
}

}  // namespace QZ
