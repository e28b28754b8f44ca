#include "engine/connector_composite.h"

#include <utility>

#include "engine/client_set.h"
#include "engine/reactor.h"

namespace QZ {
namespace {

// A process that is out of descriptors cannot take the connection that keeps its listener readable. Rather
// than spin on it, we look away for a moment.
constexpr int kMaxFruitlessRounds = 32;
constexpr std::int32_t kMuteMs = 50;

}  // namespace

void ConnectorComposite::Add(std::shared_ptr<Connector> connector) {
  const std::lock_guard lock(mutex_);
  reactor_.WatchConnector(connector->GetDescriptor());
  entries_.push_back({std::move(connector)});
}

void ConnectorComposite::PollAll(ClientSet& clients, double now) {
  const std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) Poll(entry, clients, now);
}

void ConnectorComposite::Poll(Entry& entry, ClientSet& clients, double now) {
  const int descriptor = entry.connector->GetDescriptor();
  if (entry.mutedUntil != kNoDeadline && SteadyClock::now() > entry.mutedUntil) {
    entry.mutedUntil = kNoDeadline;
    reactor_.WatchConnector(descriptor);
  }

  const bool readable = reactor_.IsConnectorReady(descriptor);
  std::vector<std::shared_ptr<Output>> transports = entry.connector->Poll(readable, now);
  entry.fruitlessRounds = readable && transports.empty() ? entry.fruitlessRounds + 1 : 0;
  if (entry.fruitlessRounds == kMaxFruitlessRounds) {
    entry.mutedUntil = deadlineAfter(kMuteMs);
    reactor_.UnwatchConnector(descriptor);
  }
  for (std::shared_ptr<Output>& transport : transports) clients.AddConnection(std::move(transport));
}

void ConnectorComposite::Clear() {
  const std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) reactor_.UnwatchConnector(entry.connector->GetDescriptor());
  entries_.clear();
}

}  // namespace QZ
