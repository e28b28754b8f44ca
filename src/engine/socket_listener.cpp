#include "engine/socket_listener.h"

#include <utility>

#include "engine/node_socket.h"
#include "transport/acceptor.h"
#include "transport/connection_quota.h"
#include "transport/socket.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

/// After this many the connected peers get their turn.
constexpr std::size_t kMaxAcceptsPerRound = 16;

template <class Listener, class... Extra>
std::shared_ptr<Listener> listen(int port, bool secure, bool loopback, std::vector<ConnectionQuota*> quotas,
                                 const Extra&... extra) {
  std::unique_ptr<Acceptor> acceptor = Acceptor::Create(port, secure, loopback, std::move(quotas));
  return acceptor ? std::make_shared<Listener>(std::move(acceptor), extra...) : nullptr;
}

}  // namespace

std::shared_ptr<SocketListener> SocketListener::Create(int port, bool secure, bool loopback, bool strangers) {
  std::vector<ConnectionQuota*> quotas;
  if (strangers) quotas.push_back(&strangerDescriptors());
  return listen<SocketListener>(port, secure, loopback, std::move(quotas));
}

SocketListener::SocketListener(std::unique_ptr<Acceptor> acceptor) : acceptor_(std::move(acceptor)) {}
SocketListener::~SocketListener() = default;

int SocketListener::GetPort() const { return acceptor_->GetPort(); }
int SocketListener::GetDescriptor() const { return acceptor_->GetHandle(); }

std::vector<std::shared_ptr<Output>> SocketListener::Poll(bool readable, double) {
  std::vector<std::shared_ptr<Output>> transports;
  while (readable && transports.size() < kMaxAcceptsPerRound) {
    std::unique_ptr<Socket> socket = acceptor_->Accept();
    if (!socket) break;
    transports.push_back(MakeTransport(std::move(socket)));
  }
  return transports;
}

std::shared_ptr<Output> SocketListener::MakeTransport(std::unique_ptr<Socket> socket) {
  const bool local = socket->IsPeerLocal();
  return std::make_shared<NodeSocket>(std::move(socket), local);
}

std::shared_ptr<WebSocketListener> WebSocketListener::Create(int port, bool secure, bool loopback,
                                                             const PeerLimits& limits) {
  std::unique_ptr<Acceptor> acceptor = Acceptor::Create(port, secure, loopback, {&strangerDescriptors()});
  if (!acceptor) return nullptr;
  acceptor->SetRefusalReport(limits.onConnectionRefused);
  return std::make_shared<WebSocketListener>(std::move(acceptor), limits);
}

WebSocketListener::WebSocketListener(std::unique_ptr<Acceptor> acceptor, PeerLimits limits)
    : SocketListener(std::move(acceptor)), limits_(std::move(limits)) {}

std::vector<std::shared_ptr<Output>> WebSocketListener::Poll(bool readable, double now) {
  const std::chrono::steady_clock::time_point steadyNow = std::chrono::steady_clock::now();
  ExpireUpgrades(steadyNow);
  if (steadyNow >= nextProbe_) ProbeConnections(steadyNow);
  return SocketListener::Poll(readable, now);
}

std::shared_ptr<Output> WebSocketListener::MakeTransport(std::unique_ptr<Socket> socket) {
  // Not made with make_shared, whose single block a weak pointer would keep until the deadline.
  std::shared_ptr<NodeWebSocket> transport(
      new NodeWebSocket(std::move(socket), NodeWebSocket::Side::kServer, limits_));
  if (upgrading_.size() >= 2 * keptAtLastSweep_ + kSweepFloor) ForgetGone();
  upgrading_.push_back({transport, std::chrono::steady_clock::now() + StrangerBounds::kUpgradeDeadline});
  if (connections_.size() >= 2 * keptAtLastProbe_ + kSweepFloor) {
    std::erase_if(connections_, [](const auto& connection) { return connection.expired(); });
    keptAtLastProbe_ = connections_.size();
  }
  connections_.push_back(transport);
  return transport;
}

/// Each connection is asked for a pong once per interval, and closed when it has sent nothing since the last
/// one went out; those that have gone are forgotten meanwhile.
void WebSocketListener::ProbeConnections(std::chrono::steady_clock::time_point now) {
  nextProbe_ = now + StrangerBounds::kPingPeriod;
  std::erase_if(connections_, [](const std::weak_ptr<NodeWebSocket>& connection) {
    const std::shared_ptr<NodeWebSocket> transport = connection.lock();
    return !transport || !transport->Probe();
  });
  keptAtLastProbe_ = connections_.size();
}

/// Connections that come and go at once would otherwise keep an entry each until their deadline, which a
/// flood of them turns into megabytes. Sweeping once the queue has doubled keeps it near the number of those
/// that are still there, at a constant cost for each.
void WebSocketListener::ForgetGone() {
  std::erase_if(upgrading_, [](const Upgrading& entry) { return entry.transport.expired(); });
  keptAtLastSweep_ = upgrading_.size();
}

/// The connection's loss is reported as that of any other, which closes it.
void WebSocketListener::ExpireUpgrades(std::chrono::steady_clock::time_point now) {
  for (; !upgrading_.empty() && upgrading_.front().deadline <= now; upgrading_.pop_front()) {
    if (const std::shared_ptr<NodeWebSocket> transport = upgrading_.front().transport.lock()) {
      transport->ExpireUpgrade();
    }
  }
}

}  // namespace QZ
