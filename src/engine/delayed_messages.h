#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/client_id.h"
#include "engine/queued_message.h"

namespace QZ {

class Reactor;

/// The timers of an engine: messages that it will post to itself. Thread-safe.
class DelayedMessages {
 public:
  static constexpr double kNever = std::numeric_limits<double>::infinity();

  explicit DelayedMessages(Reactor& reactor) : reactor_(reactor) {}

  /// `name` and `target` only serve to cancel the message.
  void Schedule(std::string_view name, ClientId target, QueuedMessage message, double due);
  /// Removes every message with that name and target.
  void Cancel(std::string_view name, ClientId target);

  double GetNextDue() const { return nextDue_; }
  /// Removes the messages due before `now` and gives them by due time, then in the order scheduled.
  std::vector<QueuedMessage> TakeDue(double now);

 private:
  using Moment = std::pair<double, std::uint64_t>;
  using Index = std::multimap<std::pair<ClientId, std::string>, Moment>;

  struct Entry {
    QueuedMessage message;
    Index::iterator indexed;
  };

  void UpdateNextDue() { nextDue_ = entries_.empty() ? kNever : entries_.begin()->first.first; }

  Reactor& reactor_;
  std::atomic<double> nextDue_ = kNever;

  std::mutex mutex_;
  std::map<Moment, Entry> entries_;
  Index index_;
  std::uint64_t sequence_ = 0;
};

}  // namespace QZ
