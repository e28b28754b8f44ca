#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>

namespace JSON {
class JOStream;
}

namespace QZ {

/// The most recent errors, numbered from 1 so that each reader can ask for those it has not seen.
/// Not thread-safe.
///
/// Every reader of the history is sent all of it, so what it keeps is bounded in bytes as well as in
/// entries. A stranger's text is kept short and takes at most a share of the entries, so that strangers can
/// neither make the history costly to read nor push the hypervisor's own errors out of it: the bounds are
/// `StrangerBounds::kHistoryEntries`, `kHistoryBytes`, `kHistoryStrangerTextBytes` and
/// `kHistoryStrangerEntries`.
class ErrorHistory {
 public:
  /// Appends `message` with the current time, dropping the oldest entries beyond the bounds.
  void Add(std::string message);
  /// The same for a text that a WebSocket peer sent, or that quotes one: its control characters are escaped,
  /// so that a page that shows the history shows no line that the peer made up.
  void AddFromStranger(std::string_view text);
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
    bool fromStranger;
  };

  void Append(std::string message, bool fromStranger);
  void DropOldestOfStrangers();
  void Drop(std::deque<Entry>::iterator entry);

  std::deque<Entry> entries_;
  uint64_t added_ = 0;
  size_t bytes_ = 0;
  size_t strangerEntries_ = 0;
};

}  // namespace QZ
