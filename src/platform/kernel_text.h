#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Reading the text of the files under /proc and /sys.

namespace QZ::Platform {

/// The non-empty pieces of `text` between any of the separators.
std::vector<std::string_view> splitFields(std::string_view text, std::string_view separators = " \t\n");

/// The decimal number that `text` starts with, else 0.
uint64_t toNumber(std::string_view text);

/// The number that follows the field `key`, in a text such as "MemTotal: 16 kB".
std::optional<uint64_t> numberAfter(std::string_view text, std::string_view key);

/// The process ids that a file lists; none when it cannot be read.
std::vector<int> readPids(const std::string& path);

}  // namespace QZ::Platform
