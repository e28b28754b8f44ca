#pragma once

#include <chrono>
#include <deque>
#include <memory>
#include <vector>

#include "engine/connector.h"
#include "engine/node_socket.h"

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
/// loses its connection when it has not finished the upgrade within kUpgradeDeadline, or has sent nothing,
/// not even the answer to a ping, within kPingDeadline. Any peer may connect, so that they hold together no
/// more of the process's descriptors than `strangerDescriptors` gives them.
class WebSocketListener final : public SocketListener {
 public:
  /// A browser finishes TLS, if any, and sends its whole request at once, right after it has connected: even
  /// across a slow link that takes a few round trips. The deadline covers both, since TLS is shaken hands
  /// within the upgrade. A connection that has said less by then costs a descriptor for nothing, and
  /// thousands of them would take the process's last.
  static constexpr std::chrono::seconds kUpgradeDeadline{10};
  /// Browsers answer a ping at once, and so does our own client; one that is behind a backlog of output
  /// is not pinged until that has gone. A page whose pong waits behind the frame that it is sending shows
  /// that it lives by the bytes of that frame, however slow its link. A peer that holds a connection and
  /// sends nothing is closed between one and two of these after it has upgraded.
  static constexpr std::chrono::seconds kPingDeadline{20};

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
  std::chrono::steady_clock::time_point nextProbe_ = std::chrono::steady_clock::now() + kPingDeadline;
};

}  // namespace QZ
