#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// What a process's console says of the failures that strangers cause, which it reports no faster than so
// many a second and then counts in one line.

namespace QZ::Testing {

/// How often `part` stands in `text`, the places not overlapping.
std::size_t countOf(const std::string& text, std::string_view part);

/// The reports that `console` has accounted for: those that hold `quoted`, and those that it says it did not
/// report.
std::size_t accountedReports(const std::string& console, std::string_view quoted);

}  // namespace QZ::Testing
