#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/connector.h"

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
  Reactor& reactor_;
  std::mutex mutex_;
  std::vector<std::shared_ptr<Connector>> connectors_;
};

}  // namespace QZ
