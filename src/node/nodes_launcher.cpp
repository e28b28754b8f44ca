#include <qz/node/blocked_node.h>
#include <qz/node/callback_node.h>
#include <qz/node/nodes_launcher.h>

#include "node/context_impl.h"
#include "node/node_impl.h"

namespace QZ {
namespace {

bool keepIfStarted(Node& node, ResultCode start) {
  if (failed(start)) NodeImpl::Destroy(&node);
  return succeeded(start);
}

}  // namespace

NodesLauncher::NodesLauncher(const Context& context) : context_(context.GetImpl()) {}

NodesLauncher::~NodesLauncher() { context_->GetStartedNodes().ReleaseStartedNodes(*this); }

bool NodesLauncher::Launch(Node& node) {
  return keepIfStarted(node, NodeImpl::Of(node).Start(*context_, NodeImpl::Dispatching::kOwnThread, this));
}

bool NodesLauncher::Launch(CallbackNode& node) {
  return keepIfStarted(node, NodeImpl::Of(node).Start(*context_, NodeImpl::Dispatching::kByCaller, this));
}

bool NodesLauncher::Launch(BlockedNode&) { return true; }

ResultCode NodesLauncher::Unblock(BlockedNode& node) {
  return NodeImpl::Of(node).Start(*context_, NodeImpl::Dispatching::kOwnThread, this);
}

ResultCode NodesLauncher::WaitAll() {
  context_->GetStartedNodes().WaitStartedNodes(*this);
  return kOk;
}

}  // namespace QZ
