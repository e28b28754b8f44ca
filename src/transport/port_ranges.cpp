#include "transport/port_ranges.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <thread>

#include "transport/text_fields.h"

namespace QZ {
namespace {

constexpr int kAnyPort = 0;
constexpr size_t kDefaultTries = 10;
constexpr std::chrono::milliseconds kPauseBeforeAnyPort{500};

}  // namespace

PortRanges::PortRanges(std::string_view text) {
  if (text.empty()) ranges_.assign(kDefaultTries, {kAnyPort, kAnyPort});
  while (!text.empty()) Add(takeField(text, ","));
  if (!ranges_.empty()) current_ = ranges_.front().first - 1;
}

void PortRanges::Add(std::string_view range) {
  const int first = readIntOrZero(takeField(range, "-"));
  const int last = range.empty() ? first : readIntOrZero(takeField(range, "-"));
  if (first >= 0 && first <= last && last != INT_MAX) ranges_.push_back({first, last});
}

int PortRanges::Next() {
  if (ranges_.empty()) return kNoPort;
  if (++current_ <= ranges_.front().last) return current_;

  ranges_.pop_front();
  current_ = ranges_.empty() ? kNoPort : ranges_.front().first;
  if (current_ == kAnyPort) std::this_thread::sleep_for(kPauseBeforeAnyPort);
  return current_;
}

bool PortRanges::Contains(int port) const {
  return ranges_.empty() || std::any_of(ranges_.begin(), ranges_.end(), [port](const Range& range) {
           return range.last == kAnyPort || (range.first <= port && port <= range.last);
         });
}

}  // namespace QZ
