/*
 * Admits a ticket at once while fewer than kMaxSent are out and no source waits, and otherwise
 * queues it under its source. A Leave of a sent key frees one place and gives it to the source at
 * the front of turns_, so the caller has to send the query that it gets back.
 */
#include "hypervisor/gate/ticket_turns.h"

#include <utility>

namespace QZ {

bool TicketTurns::Enter(ClientId key, const std::string& source, TicketQuery query) {
  // One ticket per connection at a time: another would only keep the CAS server busy.
  if (sent_.contains(key) || waiting_.contains(key)) return false;
  if (sent_.size() < kMaxSent && turns_.empty()) return sent_.insert(key).second;
  Source& entry = sources_[source];
  // A source stands in turns_ once, however many of its keys wait, so it is added with the first
  // of them only.
  if (entry.waiting.empty()) entry.turn = turns_.insert(turns_.end(), source);
  const auto place = entry.waiting.insert(entry.waiting.end(), key);
  waiting_.insert_or_assign(key, Waiting{source, place, std::move(query)});
  return false;
}

std::optional<TicketTurns::Turn> TicketTurns::Leave(ClientId key) {
  if (const auto waiting = waiting_.find(key); waiting != waiting_.end()) {
    const auto source = sources_.find(waiting->second.source);
    source->second.waiting.erase(waiting->second.place);
    if (source->second.waiting.empty()) {
      turns_.erase(source->second.turn);
      sources_.erase(source);
    }
    waiting_.erase(waiting);
    return std::nullopt;
  }
  if (sent_.erase(key) == 0 || turns_.empty()) return std::nullopt;
  return TakeTurn();
}

/// With a source that waits.
TicketTurns::Turn TicketTurns::TakeTurn() {
  const auto source = sources_.find(turns_.front());
  turns_.pop_front();
  const ClientId key = source->second.waiting.front();
  source->second.waiting.pop_front();
  if (source->second.waiting.empty()) {
    sources_.erase(source);
  } else {
    // With a1 and a2 waiting for source A and b1 for B, the order is a1, b1, a2.
    source->second.turn = turns_.insert(turns_.end(), source->first);
  }
  const auto waiting = waiting_.find(key);
  Turn turn{key, std::move(waiting->second.query)};
  waiting_.erase(waiting);
  sent_.insert(key);
  return turn;
}

}  // namespace QZ
