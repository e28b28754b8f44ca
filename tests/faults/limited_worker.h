#pragma once

#include <string>
#include <string_view>

#include <qz/node/nodes_launcher.h>

#include "footprint.h"
#include "support/hypervisor_process.h"
#include "support/named_node.h"

// A worker that its hypervisor launched with a memory limit, and that strangers reach on its own WebSocket
// port.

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

}  // namespace QZ::Testing
