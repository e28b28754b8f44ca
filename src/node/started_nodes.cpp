/*
 * Keeps one list of node pointers under a mutex, from which waiting and releasing threads pick the
 * nodes of their launcher. Stop, Join and Destroy run after the lock is released, so that a
 * handler can register or look up nodes meanwhile.
 */
#include "node/started_nodes.h"

#include <algorithm>

#include "node/node_impl.h"
#include "node/node_parts.h"

namespace QZ {

void StartedNodes::RegisterStartedNode(NodeImpl& node, const NodesLauncher* launcher) {
  const std::lock_guard lock(mutex_);
  entries_.push_back({&node, launcher});
}

void StartedNodes::RemoveStartedNode(const NodeImpl& node) {
  const std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const Entry& entry) { return entry.node == &node; });
}

void StartedNodes::WaitStartedNodes(const NodesLauncher& launcher) {
  while (NodeImpl* node = ClaimForJoin(launcher)) node->Join();
}

void StartedNodes::ReleaseStartedNodes(const NodesLauncher& launcher) {
  // A handler may launch another node until its own has been joined.
  for (auto nodes = TakeLastFirst(launcher); !nodes.empty(); nodes = TakeLastFirst(launcher)) {
    for (NodeImpl* node : nodes) node->Stop();
    for (NodeImpl* node : nodes) NodeImpl::Destroy(node->Join());
  }
}

// An entry must be gone before its node is, since the node is used here under the lock. The handle
// keeps the engine alive for the caller after that.
std::shared_ptr<Engine> StartedNodes::FindEngine(ClientId address) const {
  const std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (!entry.node->IsStopped() && entry.node->GetParts().link.GetOwnClientId() == address) {
      return entry.node->GetEngine().shared_from_this();
    }
  }
  return nullptr;
}

NodeImpl* StartedNodes::ClaimForJoin(const NodesLauncher& launcher) {
  const std::lock_guard lock(mutex_);
  for (Entry& entry : entries_) {
    // Claimed under the lock, so two waiting threads never join the same node.
    if (entry.launcher == &launcher && !std::exchange(entry.joined, true)) return entry.node;
  }
  return nullptr;
}

std::vector<NodeImpl*> StartedNodes::TakeLastFirst(const NodesLauncher& launcher) {
  std::vector<NodeImpl*> nodes;
  const std::lock_guard lock(mutex_);
  for (const Entry& entry : entries_) {
    if (entry.launcher == &launcher) nodes.push_back(entry.node);
  }
  // Removed under the lock that copied them, so FindEngine cannot meet a node that is about to be
  // destroyed.
  std::erase_if(entries_, [&](const Entry& entry) { return entry.launcher == &launcher; });
  std::reverse(nodes.begin(), nodes.end());
  return nodes;
}

}  // namespace QZ
