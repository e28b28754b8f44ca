#include <qz/node/node_pool.h>

#include "node/message_balancer_impl.h"
#include "node/node_impl.h"
#include "node/node_parts.h"

namespace QZ {
namespace {

/// The number is no part of a criterion's value, so even a const one gives it up.
void renumber(const Criterion& criterion) { const_cast<CriterionImpl&>(criterion.GetImpl()).ChangeId(); }

}  // namespace

ResultCode NodePool::Select(NodeId& id, const SelectOptions& options) {
  const std::shared_ptr<NodeImpl> node = impl_ ? impl_->LockNode() : nullptr;
  const ResultCode result = node ? node->GetParts().selections.Select(*impl_, id, options) : kFail;
  renumber(options.criterion);
  return result;
}

ResultCode NodePool::Select(NodeId& id, const Criterion& criterion, const ChannelInfos& onBehalfOf) {
  const SelectOptions options{criterion, onBehalfOf};
  renumber(criterion);
  return Select(id, options);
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
