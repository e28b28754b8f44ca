#include "console_counts.h"

#include <regex>

namespace QZ::Testing {

std::size_t countOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != text.npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

std::size_t accountedReports(const std::string& console, std::string_view quoted) {
  static const std::regex kLeftOut("did not report ([0-9]+) more");
  std::size_t leftOut = 0;
  for (auto match = std::sregex_iterator(console.begin(), console.end(), kLeftOut);
       match != std::sregex_iterator(); ++match) {
    leftOut += std::stoul((*match)[1]);
  }
  return countOf(console, quoted) + leftOut;
}

}  // namespace QZ::Testing
