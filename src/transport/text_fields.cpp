#include "transport/text_fields.h"

#include <climits>
#include <cstdlib>
#include <string>

namespace QZ {
namespace {

struct LeadingInt {
  int value;
  bool isWholeText;
};

LeadingInt scanInt(std::string_view text) {
  const std::string terminated(text);
  char* end = nullptr;
  const long value = std::strtol(terminated.c_str(), &end, 10);
  return {static_cast<int>(std::clamp<long>(value, INT_MIN, INT_MAX)),
          end == terminated.c_str() + text.size()};
}

}  // namespace

int readIntOrZero(std::string_view text) {
  const LeadingInt number = scanInt(text);
  return number.isWholeText ? number.value : 0;
}

int readLeadingInt(std::string_view text) { return scanInt(text).value; }

}  // namespace QZ
