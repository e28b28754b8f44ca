#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <qz/node/node.h>
#include <qz/node/nodes_launcher.h>

namespace QZ::Testing {

/// A node that tells its name to whoever asks, and can ask others for theirs: enough to see who was selected.
class NamedNode final : public Node {
 public:
  /// Launches one and waits until the hypervisor has accepted it; throws otherwise. The launcher owns it.
  static NamedNode& Launch(NodesLauncher& launcher, StringView pool, std::string name = {},
                           const NodeSettings& settings = {});

  /// The id is pending at first.
  NodeId Select(StringView pool, const Criterion& criterion = {});
  /// Empty when the peer does not answer.
  std::string AskName(const NodeId& peer);

  bool WasDisconnected() const { return disconnected_; }

 private:
  NamedNode(StringView pool, std::string name, const NodeSettings& settings)
      : Node(pool, settings), name_(std::move(name)) {}

  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override;
  void OnHypervisorConnect() override { connected_ = true; }
  void OnHypervisorDisconnect() override { disconnected_ = true; }

  const std::string name_;
  std::atomic<bool> connected_ = false;
  std::atomic<bool> disconnected_ = false;
  std::mutex mutex_;
  std::string answer_;
};

}  // namespace QZ::Testing
