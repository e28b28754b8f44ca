#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace QZ {

/// A handful of values that expire. A full cache drops the entry that was inserted longest ago, however
/// recently it was looked up. Not thread-safe.
template <class Key, class Value>
class TimedLruCache {
 public:
  using Clock = std::chrono::system_clock;

  TimedLruCache(std::size_t capacity, std::chrono::minutes timeToLive)
      : capacity_(capacity), timeToLive_(timeToLive) {}

  std::optional<Value> Lookup(const Key& key, Clock::time_point now = Clock::now()) {
    const auto entry = std::ranges::find(entries_, key, &Entry::key);
    if (entry == entries_.end()) return std::nullopt;
    if (now - entry->inserted < timeToLive_) return entry->value;
    entries_.erase(entry);
    return std::nullopt;
  }

  /// A key that is there already becomes the newest, but keeps its value and its age.
  void Insert(Key key, Value value, Clock::time_point now = Clock::now()) {
    if (const auto entry = std::ranges::find(entries_, key, &Entry::key); entry != entries_.end()) {
      std::rotate(entries_.begin(), entry, entry + 1);
      return;
    }
    entries_.push_front({std::move(key), std::move(value), now});
    if (entries_.size() > capacity_) entries_.pop_back();
  }

 private:
  struct Entry {
    Key key;
    Value value;
    Clock::time_point inserted;
  };

  const std::size_t capacity_;
  const std::chrono::minutes timeToLive_;
  std::deque<Entry> entries_;  ///< Newest first.
};

}  // namespace QZ
