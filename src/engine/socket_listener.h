#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "engine/connector.h"
#include "engine/node_socket.h"
#include "transport/stranger_bounds.h"

namespace QZ {

class Acceptor;
class Socket;

/// Accepts peers that speak frames over TCP, with or without TLS.
class SocketListener : public Connector {
 public:
  /// Listens on `port` (0: any; see `GetPort`), on the loopback address only if asked. Null on failure.
  /// With `strangers`, its peers hold no more descriptors than `strangerDescriptors` gives them.
  static std::shared_ptr<SocketListener> Create(int port, bool secure, bool loopback, bool strangers = false);
  explicit SocketListener(std::unique_ptr<Acceptor> acceptor);
  ~SocketListener() override;

  int GetPort() const;

  int GetDescriptor() const override;
  std::vector<std::shared_ptr<Output>> Poll(bool readable, double now) override;

 private:
  virtual std::shared_ptr<Output> MakeTransport(std::unique_ptr<Socket> socket);

  const std::unique_ptr<Acceptor> acceptor_;
};

/// Accepts peers that first upgrade an HTTP connection, such as browsers. Each of them gets `limits`, and
/// loses its connection when it has not finished the upgrade within `StrangerBounds::kUpgradeDeadline`, or
/// has sent nothing, not even the answer to a ping, within `StrangerBounds::kPingPeriod`. Any peer may
/// connect, so that they hold together no more of the process's descriptors than `strangerDescriptors`
/// gives them.
class WebSocketListener final : public SocketListener {
 public:
  static std::shared_ptr<WebSocketListener> Create(int port, bool secure, bool loopback,
                                                   const PeerLimits& limits = {});
  WebSocketListener(std::unique_ptr<Acceptor> acceptor, PeerLimits limits);

  std::vector<std::shared_ptr<Output>> Poll(bool readable, double now) override;

 private:
  struct Upgrading {
    std::weak_ptr<NodeWebSocket> transport;
    std::chrono::steady_clock::time_point deadline;
  };

  std::shared_ptr<Output> MakeTransport(std::unique_ptr<Socket> socket) override;
  void ExpireUpgrades(std::chrono::steady_clock::time_point now);
  void ForgetGone();
  void ProbeConnections(std::chrono::steady_clock::time_point now);

  /// Below this many entries the queue is not swept.
  static constexpr std::size_t kSweepFloor = 64;

  const PeerLimits limits_;
  /// In the order of their deadlines; connections that have upgraded or gone meanwhile stay until theirs.
  std::deque<Upgrading> upgrading_;
  std::size_t keptAtLastSweep_ = 0;
  /// Every connection, in the order of their arrival.
  std::vector<std::weak_ptr<NodeWebSocket>> connections_;
  std::size_t keptAtLastProbe_ = 0;
  std::chrono::steady_clock::time_point nextProbe_ =
      std::chrono::steady_clock::now() + StrangerBounds::kPingPeriod;
};

}  // namespace QZ
