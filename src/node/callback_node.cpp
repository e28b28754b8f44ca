/*
 * Lets threads of the application do a node's dispatching, one step per `Callback` or in the loop
 * of `RunAndWait`. Both first lease the implementation, then check the thread, and do nothing if
 * either fails.
 */
#include <qz/node/callback_node.h>

#include "node/node_impl.h"
#include "node/node_parts.h"

namespace QZ {

CallbackResult CallbackNode::Callback() {
  const std::shared_ptr<NodeImpl> impl = NodeImpl::Of(*this).Lease();
  if (!impl || !CheckThread()) return {};
  return impl->GetEngine().DispatchOne(impl->GetParts().dispatcher);
}

void CallbackNode::Callback(ZRTCommand*, int, void* node) {
  if (node != nullptr) static_cast<CallbackNode*>(node)->Callback();
}

void CallbackNode::RunAndWait() {
  const std::shared_ptr<NodeImpl> impl = NodeImpl::Of(*this).Lease();
  if (impl && CheckThread()) impl->GetEngine().ComputeLoop(impl->GetParts().dispatcher);
}

std::size_t CallbackNode::GetPendingMessagesCount() const {
  return NodeImpl::Of(*this).GetEngine().HasInput();
}

bool CallbackNode::CheckThread() {
  const std::thread::id caller = std::this_thread::get_id();
  std::thread::id owner;
  // The first caller becomes the owner. For later calls the exchange fails and loads the stored id
  // into `owner`, which the second test compares.
  if (owner_.compare_exchange_strong(owner, caller) || owner == caller) return true;
  NodeImpl::Of(*this).PublishError("should not call CallbackNode::RunAndWait/Callback in different threads!");
  return false;
}

}  // namespace QZ
