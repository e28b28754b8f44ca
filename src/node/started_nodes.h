#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "engine/client_id.h"

namespace QZ {

class Engine;
class NodeImpl;
class NodesLauncher;

/// The nodes started in one context, in the order of their starts. Thread-safe.
class StartedNodes {
 public:
  /// `launcher` is null for a node that its creator goes on owning.
  void RegisterStartedNode(NodeImpl& node, const NodesLauncher* launcher);
  void RemoveStartedNode(const NodeImpl& node);

  /// Joins each of the launcher's nodes, except those that another thread is joining.
  void WaitStartedNodes(const NodesLauncher& launcher);
  /// Stops all of the launcher's nodes, then joins and destroys them, the last started first.
  void ReleaseStartedNodes(const NodesLauncher& launcher);

  /// The engine of the running node with this address, for an in-process connection; null when there is none.
  std::shared_ptr<Engine> FindEngine(ClientId address) const;

 private:
  struct Entry {
    NodeImpl* node;
    const NodesLauncher* launcher;
    bool joined = false;
  };

  NodeImpl* ClaimForJoin(const NodesLauncher& launcher);
  std::vector<NodeImpl*> TakeLastFirst(const NodesLauncher& launcher);

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
};

}  // namespace QZ
