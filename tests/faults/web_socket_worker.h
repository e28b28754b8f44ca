#pragma once

#include <atomic>
#include <cstdio>
#include <string_view>

#include <qz/node/context.h>
#include <qz/node/node.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "support/wait.h"

// A worker whose node strangers reach on its own WebSocket port, and how the test learns that port.

namespace QZ::Testing {

class ChildProcess;

/// A node of the pool `pool` that serves WebSocket peers of this machine only, and notes when its hypervisor
/// knows it.
class LocalWebSocketNode : public Node {
 public:
  explicit LocalWebSocketNode(StringView pool)
      : Node(pool, NodeSettings().SetConnectionType(ConnectionType::kWebSocket).SetOnlyLocal()) {}

  std::atomic<bool> connected = false;

 private:
  void OnHypervisorConnect() override { connected = true; }
};

/// What a PoolNamingNode is asked for its pool.
inline constexpr std::string_view kPoolQuestion = "name?";

/// A LocalWebSocketNode that answers kPoolQuestion with its pool, and nothing else.
class PoolNamingNode final : public LocalWebSocketNode {
 public:
  explicit PoolNamingNode(const char* pool) : LocalWebSocketNode(pool), pool_(pool) {}

 private:
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override {
    return text.ToString() == kPoolQuestion ? channel.AnswerText(pool_) : kOk;
  }

  const char* const pool_;
};

/// What a worker prints before the address on which its node listens for WebSocket peers.
inline constexpr char kListeningOn[] = "listening on ";

/// The body of a role that serves with `nodes`, which the launcher takes, all in one process: once their
/// hypervisor knows them, it prints for each, in order, kListeningOn and the node's WebSocket address, and
/// it returns when the launcher's nodes have ended. 1 when a node did not start or connect.
template <class... SomeNodes>
int serveOnWebSocket(SomeNodes*... nodes) {
  NodesLauncher launcher{Context()};
  if (!(launcher.Launch(*nodes) && ...)) return 1;
  if (!(waitUntil([&] { return nodes->connected.load(); }) && ...)) return 1;
  (std::printf("%s%s\n", kListeningOn, PrivateServices::GetUrl(*nodes, ConnectionType::kWebSocket).c_str()),
   ...);
  std::fflush(stdout);
  launcher.WaitAll();
  return 0;
}

/// The port of the WebSocket address that `worker` says its node listens on, or its next node. Throws when it
/// ends, or says nothing of it in time.
int webSocketPortOf(ChildProcess& worker);

}  // namespace QZ::Testing
