#pragma once

#include <chrono>
#include <string>

namespace QZ {

enum class TimeZone { kUtc, kLocal };

/// `time` in the `strftime` form `pattern`, followed by "." and `fractionDigits` digits of the second (cut,
/// not rounded; at most 9) unless that is 0. For example "2024-02-29 23:59:59.1234567".
std::string formatTime(std::chrono::system_clock::time_point time, TimeZone zone, int fractionDigits = 0,
                       const char* pattern = "%F %T");

/// The same for seconds since 1970, as `getCurrentTime` gives them, taken to the nearest microsecond.
std::string formatTime(double seconds, TimeZone zone, int fractionDigits = 0, const char* pattern = "%F %T");

}  // namespace QZ
