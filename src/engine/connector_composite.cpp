#include "engine/connector_composite.h"

#include <utility>

#include "engine/client_set.h"
#include "engine/reactor.h"

namespace QZ {

void ConnectorComposite::Add(std::shared_ptr<Connector> connector) {
  const std::lock_guard lock(mutex_);
  reactor_.WatchConnector(connector->GetDescriptor());
  connectors_.push_back(std::move(connector));
}

void ConnectorComposite::PollAll(ClientSet& clients, double now) {
  const std::lock_guard lock(mutex_);
  for (const std::shared_ptr<Connector>& connector : connectors_) {
    const bool readable = reactor_.IsConnectorReady(connector->GetDescriptor());
    for (std::shared_ptr<Output>& transport : connector->Poll(readable, now))
      clients.AddConnection(std::move(transport));
  }
}

void ConnectorComposite::Clear() {
  const std::lock_guard lock(mutex_);
  for (const std::shared_ptr<Connector>& connector : connectors_)
    reactor_.UnwatchConnector(connector->GetDescriptor());
  connectors_.clear();
}

}  // namespace QZ
