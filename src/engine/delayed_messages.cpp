#include "engine/delayed_messages.h"

#include <cmath>

#include "engine/reactor.h"

namespace QZ {

void DelayedMessages::Schedule(std::string_view name, ClientId target, QueuedMessage message, double due) {
  const std::lock_guard lock(mutex_);
  const Moment moment{std::isnan(due) ? kNever : due, sequence_++};
  entries_.emplace(moment, Entry{std::move(message), index_.emplace(std::pair(target, name), moment)});
  const bool earliest = due < nextDue_;
  UpdateNextDue();
  if (earliest) reactor_.Wake();
}

void DelayedMessages::Cancel(std::string_view name, ClientId target) {
  const std::lock_guard lock(mutex_);
  const auto [first, last] = index_.equal_range({target, std::string(name)});
  for (auto indexed = first; indexed != last; ++indexed) entries_.erase(indexed->second);
  index_.erase(first, last);
  UpdateNextDue();
}

std::vector<QueuedMessage> DelayedMessages::TakeDue(double now) {
  std::vector<QueuedMessage> due;
  if (now <= nextDue_) return due;
  const std::lock_guard lock(mutex_);
  while (!entries_.empty() && now > entries_.begin()->first.first) {
    Entry& entry = entries_.begin()->second;
    due.push_back(std::move(entry.message));
    index_.erase(entry.indexed);
    entries_.erase(entries_.begin());
  }
  UpdateNextDue();
  return due;
}

}  // namespace QZ
