#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/connector.h"
#include "engine/waiting.h"

namespace QZ {

class ClientSet;
class Reactor;

/// The connectors of an engine. Any thread adds; the I/O thread polls.
class ConnectorComposite {
 public:
  explicit ConnectorComposite(Reactor& reactor) : reactor_(reactor) {}
  ~ConnectorComposite() { Clear(); }

  void Add(std::shared_ptr<Connector> connector);
  /// Adds the connections that have arrived to `clients`.
  void PollAll(ClientSet& clients, double now);
  /// Lets go of every connector.
  void Clear();

 private:
  struct Entry {
    std::shared_ptr<Connector> connector;
    /// Rounds in a row in which the descriptor was readable and no connection came of it.
    int fruitlessRounds = 0;
    SteadyClock::time_point mutedUntil = kNoDeadline;
  };

  void Poll(Entry& entry, ClientSet& clients, double now);

  Reactor& reactor_;
  std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace QZ
