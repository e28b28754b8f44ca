#pragma once

#include <cstddef>
#include <list>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "auth/validation_pool.h"
#include "engine/client_id.h"
#include "node/authentication_client.h"

namespace QZ {

/// The requests that go to the authentication node: at most as many at once as it serves, the sources that
/// they come from taking turns for the others, and the requests of one source among themselves. The node
/// sees every request as coming from this process, and would otherwise serve them in the order sent, so
/// that hundreds of strangers' requests would go before an honest one. Compute thread only.
template <typename Key, typename Query>
class SourceTurns {
 public:
  static constexpr std::size_t kMaxSent = ValidationPool::kMaxRunning;

  /// True when the request of `key` may be sent now; otherwise it waits for its turn, which `Leave` hands
  /// out. False, and nothing changes, while `key` has a request sent or waiting.
  [[nodiscard]] bool Enter(const Key& key, const std::string& source, Query query);
  /// Ends the turn of `key` or its wait: the request whose turn has come in its place, if any.
  struct Turn {
    Key key;
    Query query;
  };
  std::optional<Turn> Leave(const Key& key);
  /// Whether the request of `key` has been sent, and its turn not ended.
  bool IsSent(const Key& key) const { return sent_.contains(key); }

 private:
  struct Waiting {
    std::string source;
    typename std::list<Key>::iterator place;
    Query query;
  };
  /// A source with requests that wait, and its place in `turns_`.
  struct Source {
    std::list<Key> waiting;
    std::list<std::string>::iterator turn;
  };

  Turn TakeTurn();

  std::set<Key> sent_;
  std::map<Key, Waiting> waiting_;
  std::map<std::string, Source, std::less<>> sources_;
  std::list<std::string> turns_;
};

/// Tickets, one per connection at a time: another would only keep the CAS server busy.
using TicketTurns = SourceTurns<ClientId, TicketQuery>;

template <typename Key, typename Query>
bool SourceTurns<Key, Query>::Enter(const Key& key, const std::string& source, Query query) {
  if (sent_.contains(key) || waiting_.contains(key)) return false;
  if (sent_.size() < kMaxSent && turns_.empty()) return sent_.insert(key).second;
  Source& entry = sources_[source];
  if (entry.waiting.empty()) entry.turn = turns_.insert(turns_.end(), source);
  const auto place = entry.waiting.insert(entry.waiting.end(), key);
  waiting_.insert_or_assign(key, Waiting{source, place, std::move(query)});
  return false;
}

template <typename Key, typename Query>
auto SourceTurns<Key, Query>::Leave(const Key& key) -> std::optional<Turn> {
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
template <typename Key, typename Query>
auto SourceTurns<Key, Query>::TakeTurn() -> Turn {
  const auto source = sources_.find(turns_.front());
  turns_.pop_front();
  const Key key = source->second.waiting.front();
  source->second.waiting.pop_front();
  if (source->second.waiting.empty()) {
    sources_.erase(source);
  } else {
    source->second.turn = turns_.insert(turns_.end(), source->first);
  }
  const auto waiting = waiting_.find(key);
  Turn turn{key, std::move(waiting->second.query)};
  waiting_.erase(waiting);
  sent_.insert(key);
  return turn;
}

}  // namespace QZ
