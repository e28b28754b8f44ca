#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <qz/node/nodes_launcher.h>

#include "footprint.h"
#include "support/hypervisor_process.h"
#include "support/named_node.h"
#include "support/raw_peer.h"

// Workers that serve an honest client while strangers attack: one that its hypervisor launched with a memory
// limit, and that strangers reach on its own WebSocket port; and those of a hypervisor that strangers reach
// on its WebSocket port.

namespace QZ::Testing {

/// A hypervisor with a WebSocket port, and one worker that it launched with a memory limit of kLimitInMB,
/// and that serves WebSocket peers on a port of its own. A client of the hypervisor has selected it. The
/// worker's node answers kNameQuestion with its pid, and kEmitQuestion and a topic with kReached when an
/// emission on that topic found a subscriber, else with kNobody.
class LimitedWorker {
 public:
  /// The sanitizers keep what is freed, and their slack is added.
  static constexpr int kLimitInMB = 256 + static_cast<int>(kSanitizerSlack >> 20);
  static constexpr std::string_view kNameQuestion = "name?";
  static constexpr std::string_view kEmitQuestion = "emit ";
  static constexpr std::string_view kReached = "reached";
  static constexpr std::string_view kNobody = "nobody";

  /// `variables` are the hypervisor's, which the worker inherits. Throws when the worker does not answer.
  explicit LimitedWorker(const Variables& variables = {});
  LimitedWorker(const LimitedWorker&) = delete;
  LimitedWorker& operator=(const LimitedWorker&) = delete;

  HypervisorProcess& Hypervisor() { return hypervisor_; }
  int Pid() const { return pid_; }
  int Port() const { return port_; }
  /// Its answer to the client, which is its pid; empty when it does not answer.
  std::string AskName() { return client_.AskName(worker_); }
  /// Whether the hypervisor has reported killing it at its memory limit.
  bool WasKilled();

 private:
  HypervisorProcess hypervisor_;
  NodesLauncher launcher_;
  NamedNode& client_;
  const NodeId worker_;
  int pid_ = 0;
  int port_ = 0;
};

/// A hypervisor with a WebSocket port, whose allocator gives back what it frees (kReturningAllocator), that
/// launches workers of the pool "calc" as they are selected, and a client of it that one has served once.
class ServedClient {
 public:
  /// Throws when the client is not accepted.
  ServedClient();
  ServedClient(const ServedClient&) = delete;
  ServedClient& operator=(const ServedClient&) = delete;

  HypervisorProcess& Hypervisor() { return hypervisor_; }
  /// How long the client waits for a worker to tell its name; expects that it is a worker's.
  std::chrono::milliseconds TimeToServe();

 private:
  HypervisorProcess hypervisor_;
  NodesLauncher launcher_;
  NamedNode& client_;
};

/// A LimitedWorker whose allocator gives back what it frees (kReturningAllocator), an honest page that asks
/// its hypervisor for the graph, and the worker's honest client, which asks it for its name.
class HonestPeers {
 public:
  HonestPeers();

  LimitedWorker& Worker() { return worker_; }
  HypervisorProcess& Hypervisor() { return worker_.Hypervisor(); }
  /// Serves the page, the client and what the caller's own honest peer does (`other`, named `who`), and
  /// expects each to be done within kHonestPatience.
  void Serve(const char* who, const std::function<void()>& other);
  /// The longest that any of them took.
  std::chrono::steady_clock::duration Slowest() const { return slowest_; }

 private:
  LimitedWorker worker_;
  RawPeer page_;
  std::chrono::steady_clock::duration slowest_{};
};

}  // namespace QZ::Testing
