#include "core/time_format.h"

#include <algorithm>
#include <cmath>
#include <ctime>

#include <qz/core/clock.h>

namespace QZ {
namespace {

constexpr int kNanosecondDigits = 9;
/// Keeps absurd times, and NaN, within what a time point can hold: the years 1685 to 2255.
constexpr double kMaxSeconds = 9e9;

std::tm utcTime(std::time_t time) {
  std::tm fields{};
  ::gmtime_r(&time, &fields);
  return fields;
}

}  // namespace

std::string formatTime(std::chrono::system_clock::time_point time, TimeZone zone, int fractionDigits,
                       const char* pattern) {
  using namespace std::chrono;
  const auto whole = duration_cast<seconds>(time.time_since_epoch());
  nanoseconds fraction = time.time_since_epoch() - whole;
  std::time_t second = whole.count();
  if (fraction < 0ns) {
    fraction += 1s;
    --second;
  }

  const std::tm fields = zone == TimeZone::kUtc ? utcTime(second) : localtime(second);
  char buffer[256];
  std::string text(buffer, std::strftime(buffer, sizeof buffer, pattern, &fields));
  if (fractionDigits > 0) {
    // The added second gives a leading 1, which holds the place of the zeros after it.
    const std::string digits = std::to_string((fraction + 1s).count());
    text.append(1, '.').append(digits, 1, std::min(fractionDigits, kNanosecondDigits));
  }
  return text;
}

std::string formatTime(double seconds, TimeZone zone, int fractionDigits, const char* pattern) {
  const double bounded = std::fmin(std::fmax(seconds, -kMaxSeconds), kMaxSeconds);
  const std::chrono::microseconds time(std::llround(bounded * 1e6));
  return formatTime(std::chrono::system_clock::time_point(time), zone, fractionDigits, pattern);
}

}  // namespace QZ
