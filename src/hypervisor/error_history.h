#pragma once

#include <cstdint>
#include <deque>
#include <string>

namespace JSON {
class JOStream;
}

namespace QZ {

/// The most recent errors, numbered from 1 so that each reader can ask for those it has not seen.
/// Not thread-safe.
class ErrorHistory {
 public:
  static constexpr size_t kCapacity = 1000;

  /// Appends `message` with the current time, dropping the oldest entry beyond the capacity.
  void Add(std::string message);
  /// Forgets everything; the next error is number 1 again.
  void Clear();
  bool Empty() const { return entries_.empty(); }

  /// Adds "errors", the entries after `cursor`, and "newErrors", which also counts those already dropped.
  /// Moves `cursor` to the newest error. A new reader starts at 0.
  void Write(JSON::JOStream& out, uint64_t& cursor) const;

 private:
  struct Entry {
    std::string message;
    uint32_t sec;
    uint32_t usec;
    uint64_t index;
  };

  std::deque<Entry> entries_;
  uint64_t added_ = 0;
};

}  // namespace QZ
