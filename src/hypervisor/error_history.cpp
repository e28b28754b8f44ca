#include "hypervisor/error_history.h"

#include <vector>

#include <qz/core/clock.h>
#include <qz/core/json/jostream.h>

namespace QZ {

void ErrorHistory::Add(std::string message) {
  Entry entry{.message = std::move(message), .sec = 0, .usec = 0, .index = ++added_};
  getCurrentTime(entry.sec, entry.usec);
  entries_.push_back(std::move(entry));
  if (entries_.size() > kCapacity) entries_.pop_front();
}

void ErrorHistory::Clear() {
  entries_.clear();
  added_ = 0;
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
