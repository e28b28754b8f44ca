#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "auth/validation_pool.h"
#include "engine/client_id.h"
#include "node/authentication_client.h"

namespace QZ {

/// The tickets that go to the authentication node: at most as many at once as it validates, the sources
/// that they come from taking turns for the others, and the connections of one source among themselves. The
/// node sees every ticket as coming from this process, and would otherwise validate them in the order sent,
/// so that hundreds of strangers' tickets would go before an honest one. Compute thread only.
class TicketTurns {
 public:
  static constexpr std::size_t kMaxSent = ValidationPool::kMaxRunning;

  /// True when the ticket of `key` may be sent now; otherwise it waits for its turn, which `Leave` hands out.
  /// False, and nothing changes, while `key` has a ticket sent or waiting.
  [[nodiscard]] bool Enter(ClientId key, const std::string& source, TicketQuery query);
  /// Ends the turn of `key` or its wait: the ticket whose turn has come in its place, if any.
  struct Turn {
    ClientId key;
    TicketQuery query;
  };
  std::optional<Turn> Leave(ClientId key);

 private:
  struct Waiting {
    std::string source;
    std::list<ClientId>::iterator place;
    TicketQuery query;
  };
  /// A source with tickets that wait, and its place in `turns_`.
  struct Source {
    std::list<ClientId> waiting;
    std::list<std::string>::iterator turn;
  };

  Turn TakeTurn();

  std::unordered_set<ClientId> sent_;
  std::unordered_map<ClientId, Waiting> waiting_;
  std::unordered_map<std::string, Source> sources_;
  std::list<std::string> turns_;
};

}  // namespace QZ
