#include "platform/kernel_text.h"

#include <algorithm>
#include <charconv>

#include "platform/file_system.h"

namespace QZ::Platform {

std::vector<std::string_view> splitFields(std::string_view text, std::string_view separators) {
  std::vector<std::string_view> fields;
  for (size_t start = text.find_first_not_of(separators); start != text.npos;) {
    const size_t end = text.find_first_of(separators, start);
    fields.push_back(text.substr(start, end - start));
    start = text.find_first_not_of(separators, end);
  }
  return fields;
}

uint64_t toNumber(std::string_view text) {
  uint64_t number = 0;
  std::from_chars(text.data(), text.data() + text.size(), number);
  return number;
}

std::optional<uint64_t> numberAfter(std::string_view text, std::string_view key) {
  const auto fields = splitFields(text);
  const auto found = std::find(fields.begin(), fields.end(), key);
  if (fields.end() - found < 2) return std::nullopt;
  return toNumber(found[1]);
}

std::vector<int> readPids(const std::string& path) {
  const std::string text = readWholeFile(path).value_or("");
  std::vector<int> pids;
  for (const std::string_view field : splitFields(text)) pids.push_back(static_cast<int>(toNumber(field)));
  return pids;
}

}  // namespace QZ::Platform
