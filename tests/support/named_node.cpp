#include "support/named_node.h"

#include <stdexcept>
#include <utility>

#include "support/wait.h"

namespace QZ::Testing {
namespace {

constexpr std::string_view kQuestion = "name?";

}  // namespace

NamedNode& NamedNode::Launch(NodesLauncher& launcher, StringView pool, std::string name,
                             const NodeSettings& settings) {
  auto* node = new NamedNode(pool, std::move(name), settings);
  if (!launcher.Launch(*node) || !waitUntil([&] { return node->connected_ || node->disconnected_; }) ||
      !node->connected_) {
    throw std::runtime_error("the hypervisor has not accepted a node of " + pool.ToString());
  }
  return *node;
}

NodeId NamedNode::Select(StringView pool, const Criterion& criterion) {
  NodePool handle;
  NodeId id;
  if (failed(Connect(pool, handle)) || failed(handle.Select(id, criterion)))
    throw std::runtime_error("cannot select");
  return id;
}

std::string NamedNode::AskName(const NodeId& peer) {
  SendTextAndWaitWithTimeout(peer, kQuestion, static_cast<int>(std::chrono::milliseconds(kPatience).count()));
  const std::lock_guard lock(mutex_);
  return std::exchange(answer_, {});
}

ResultCode NamedNode::OnText(const StringView& text, Channel& channel) {
  if (text == kQuestion) return channel.AnswerText(name_);
  const std::lock_guard lock(mutex_);
  answer_ = text.ToString();
  return kOk;
}

}  // namespace QZ::Testing
