#pragma once

#include <qz/core/export.h>
#include <qz/node/node.h>

namespace QZ {

/// A node that `NodesLauncher::Launch` leaves alone, so that it can finish a long initialisation before
/// anyone may select it. It starts, and becomes the launcher's, with `NodesLauncher::Unblock`.
class QZ_API BlockedNode : public Node {
 protected:
  explicit BlockedNode(StringView name, const NodeSettings& settings = {}) : Node(name, settings) {}
};

}  // namespace QZ
