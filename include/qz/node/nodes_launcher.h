#pragma once

#include <memory>

#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/node/context.h>

namespace QZ {

class BlockedNode;
class CallbackNode;
class Node;

/// Starts nodes in a context, and owns them from then on. Thread-safe, but it must not be waited on or
/// destroyed from a handler of its own nodes.
class QZ_API NodesLauncher {
 public:
  explicit NodesLauncher(const Context& context);
  /// Stops all its nodes, then waits for each and destroys it, the last launched first. Ids, pools, balancers
  /// and channels that outlive their node stay safe to use, and act as closed.
  ~NodesLauncher();
  NodesLauncher(const NodesLauncher&) = delete;
  NodesLauncher& operator=(const NodesLauncher&) = delete;

  /// Takes over `node`, which must have been made with `new`, connects it to the hypervisor and starts its
  /// threads. When that fails the reason goes to the context's error callback, and **the node is destroyed**.
  bool Launch(Node& node);
  bool Launch(CallbackNode& node);
  /// Does nothing; see `Unblock`.
  bool Launch(BlockedNode& node);
  /// Starts and takes over a blocked node. After a failure it still belongs to the caller.
  ResultCode Unblock(BlockedNode& node);

  /// Waits until every node launched so far has stopped. It neither stops nor destroys them.
  ResultCode WaitAll();

 private:
  std::shared_ptr<ContextImpl> context_;
};

}  // namespace QZ
