#pragma once

#include <string>
#include <utility>

#include <qz/node/node.h>

#include "node/node_impl.h"

namespace QZ {

/// Base of the library's own nodes: it may have a reserved name, and is owned by its creator, not a launcher.
class LibraryNode : public Node {
 public:
  explicit LibraryNode(std::string name, const NodeSettings& settings = {})
      : Node(*new NodeImpl(std::move(name), settings)) {}
  /// A class that overrides handlers calls `StopAndJoin` first thing in its own destructor.
  ~LibraryNode() override { StopAndJoin(); }

  ResultCode Start(ContextImpl& context) { return GetImpl().Start(context); }
  /// No handler runs after this. It may be called repeatedly, but not from a handler.
  void StopAndJoin() {
    Stop();
    GetImpl().Join();
  }

  /// Reconnects the link if the node had dropped it, and returns the target for requests to the hypervisor.
  NodeId EnsureHypervisorId() { return GetImpl().ToNodeId(GetImpl().EnsureHypervisorLink()); }
  NodeImpl& GetImpl() const { return NodeImpl::Of(*this); }
};

}  // namespace QZ
