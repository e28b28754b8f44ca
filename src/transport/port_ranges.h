#pragma once

#include <deque>
#include <string_view>

namespace QZ {

/// Walks a list of ports such as "2000-2010,3000", in which 0 means any port.
class PortRanges {
 public:
  static constexpr int kNoPort = -1;

  /// Never fails: an unreadable number counts as 0 and an inverted range is dropped.
  /// An empty text stands for ten tries of any port.
  explicit PortRanges(std::string_view text);

  /// The next port to try, or kNoPort. Pauses 500 ms before a further try of any port.
  int Next();

  /// Whether one of the ranges not yet used up allows `port`. True when none is left.
  bool Contains(int port) const;

  /// How many ports the ranges not yet used up hold.
  int Count() const {
    int count = 0;
    for (const Range& range : ranges_) count += range.last - range.first + 1;
    return count;
  }

 private:
  struct Range {
    int first;
    int last;
  };

  void Add(std::string_view range);

  std::deque<Range> ranges_;
  int current_ = kNoPort;
};

}  // namespace QZ
