#include "hypervisor/error_history.h"

#include <algorithm>
#include <vector>

#include <qz/core/clock.h>
#include <qz/core/json/jostream.h>

#include "core/printable.h"
#include "transport/stranger_bounds.h"

namespace QZ {

void ErrorHistory::Add(std::string message) { Append(std::move(message), false); }

void ErrorHistory::AddFromStranger(std::string_view text) {
  if (strangerEntries_ >= StrangerBounds::kHistoryStrangerEntries) DropOldestOfStrangers();
  Append(printableExcerpt(text, StrangerBounds::kHistoryStrangerTextBytes), true);
}

void ErrorHistory::Append(std::string message, bool fromStranger) {
  Entry entry{
      .message = std::move(message), .sec = 0, .usec = 0, .index = ++added_, .fromStranger = fromStranger};
  getCurrentTime(entry.sec, entry.usec);
  bytes_ += entry.message.size();
  strangerEntries_ += fromStranger ? 1 : 0;
  entries_.push_back(std::move(entry));
  while (entries_.size() > StrangerBounds::kHistoryEntries ||
         (entries_.size() > 1 && bytes_ > StrangerBounds::kHistoryBytes))
    Drop(entries_.begin());
}

void ErrorHistory::DropOldestOfStrangers() {
  const auto oldest = std::ranges::find_if(entries_, &Entry::fromStranger);
  if (oldest != entries_.end()) Drop(oldest);
}

void ErrorHistory::Drop(std::deque<Entry>::iterator entry) {
  bytes_ -= entry->message.size();
  strangerEntries_ -= entry->fromStranger ? 1 : 0;
  entries_.erase(entry);
}

void ErrorHistory::Clear() {
  entries_.clear();
  added_ = 0;
  bytes_ = 0;
  strangerEntries_ = 0;
}

void ErrorHistory::Write(JSON::JOStream& out, uint64_t& cursor) const {
  std::vector<JSON::JOStream> errors;
  for (const Entry& entry : entries_) {
    if (entry.index <= cursor) continue;
    errors.emplace_back().Add("message", entry.message).Add("sec", entry.sec).Add("usec", entry.usec);
  }
  out.Add("errors", errors).Add("newErrors", static_cast<int64_t>(added_ - cursor));
  cursor = added_;
}

}  // namespace QZ
