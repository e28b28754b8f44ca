#include <mutex>
#include <utility>

#include <qz/node/node_pool.h>

#include "node/message_balancer_impl.h"
#include "node/node_impl.h"
#include "node/node_parts.h"

namespace QZ {
namespace {

/// Returns a copy for one selection, and gives `criterion` a new number for the next. The number is no part
/// of its value, so even a const one gives it up, also when several threads select with it.
Criterion claim(const Criterion& criterion) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  Criterion claimed = criterion;
  const_cast<CriterionImpl&>(criterion.GetImpl()).ChangeId();
  return claimed;
}

ResultCode selectIn(const std::shared_ptr<NodePoolImpl>& pool, NodeId& id, const SelectOptions& options) {
  const std::shared_ptr<NodeImpl> node = pool ? pool->LockNode() : nullptr;
  return node ? node->GetParts().selections.Select(*pool, id, options) : kFail;
}

}  // namespace

ResultCode NodePool::Select(NodeId& id, const SelectOptions& options) {
  return selectIn(impl_, id, {claim(options.criterion), options.channelInfos, options.traceContext});
}

ResultCode NodePool::Select(NodeId& id, const Criterion& criterion, const ChannelInfos& onBehalfOf) {
  return selectIn(impl_, id, {claim(criterion), onBehalfOf});
}

ResultCode NodePool::Select(NodeId& id, const ChannelInfos& onBehalfOf) {
  return Select(id, SelectOptions{.channelInfos = onBehalfOf});
}

ResultCode NodePool::CreateMessageBalancer(MessageBalancer& balancer, MessageBalancer::AnswerPolicy policy) {
  const std::shared_ptr<NodeImpl> node = impl_ ? impl_->LockNode() : nullptr;
  if (!node || failed(node->GetParts().selections.RequestBalancerConnection(*impl_))) return kFail;
  balancer = MessageBalancer(makeRef<MessageBalancerImpl>(impl_, std::move(policy)));
  return kOk;
}

}  // namespace QZ
