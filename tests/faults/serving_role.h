#pragma once

#include <cstdio>

#include <qz/node/context.h>
#include <qz/node/nodes_launcher.h>

#include "support/wait.h"

namespace QZ::Testing {

/// The body of a role that serves with `node`, which the launcher takes: it prints "ready" once the node's
/// `connected` flag says that its hypervisor knows it, and returns when the launcher's nodes have ended. 1
/// when the node did not start or connect.
template <class SomeNode>
int serveWhenConnected(SomeNode* node) {
  NodesLauncher launcher{Context()};
  if (!launcher.Launch(*node) || !waitUntil([&] { return node->connected.load(); })) return 1;
  std::puts("ready");
  launcher.WaitAll();
  return 0;
}

}  // namespace QZ::Testing
