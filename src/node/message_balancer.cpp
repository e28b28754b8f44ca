#include <utility>

#include <qz/core/json/jostream.h>
#include <qz/engine/signaler_data.h>
#include <qz/node/multiplexer.h>

#include "engine/engine.h"
#include "node/message_balancer_impl.h"
#include "node/node_impl.h"
#include "node/node_pool_impl.h"

namespace QZ {
namespace {

/// What `WaitAll` gives when a message was lost.
constexpr ResultCode kMessageLost = 1;

/// A balanced message that is out on a member.
class BalancedRequest final : public Results {
 public:
  BalancedRequest(Node& node, BalancedMessage message, Client member)
      : Results(node), node_(node), message_(std::move(message)), member_(std::move(member)) {}

  ~BalancedRequest() override {
    MessageBalancerImpl& balancer = *message_.balancer;
    const bool lost = member_.IsClosing() ? !balancer.Recover(message_.payload, answers_) : !over_;
    balancer.Complete(lost);
  }

  ResultCode OnBinary(const Binary& answer, Channel& channel) override {
    if (message_.balancer->HasPolicy()) answers_.emplace_back(answer);
    return node_.OnBinary(answer, channel);
  }

  ResultCode OnText(const StringView& answer, Channel& channel) override {
    if (message_.balancer->HasPolicy()) answers_.emplace_back(answer);
    return node_.OnText(answer, channel);
  }

  ResultCode Join() override {
    over_ = true;
    message_.balancer->GetPool().GetMembers().SendNextQueued(member_);
    return kOk;
  }

 private:
  Node& node_;
  const BalancedMessage message_;
  const Client member_;
  std::vector<Message> answers_;
  bool over_ = false;
};

}  // namespace

ResultCode BalancedMessage::SendTo(const Client& member) && {
  const std::shared_ptr<NodeImpl> node = balancer->GetPool().LockNode();
  if (!node) {
    std::move(*this).Abandon();
    return kFail;
  }
  const Multiplexer multiplexer(new BalancedRequest(*node->GetNode(), *this, member));
  return multiplexer.SendBinary(node->ToNodeId(member), payload, options);
}

void BalancedMessage::Abandon() && { balancer->Complete(true); }

MessageBalancerImpl::MessageBalancerImpl(std::shared_ptr<NodePoolImpl> pool,
                                         MessageBalancer::AnswerPolicy policy)
    : pool_(std::move(pool)), policy_(std::move(policy)) {}

ResultCode MessageBalancerImpl::Send(const Binary& payload, const SendOptions& options) {
  const std::shared_ptr<NodeImpl> node = pool_->LockNode();
  if (!node) return kFail;
  {
    const std::lock_guard lock(mutex_);
    ++unfinished_;
  }
  if (const auto result = pool_->GetMembers().PushBalancerMessage({Ref(this), payload, options}))
    return *result;

  // All members are busy: ask for one more.
  JSON::JOStream request;
  request.Add("_", "chooseHypervisor").Add("pool", pool_->GetName());
  CriterionImpl().WithoutQueuing().Serialize(request);
  node->SendToHypervisor(request.ToMessage());
  return kOk;
}

ResultCode MessageBalancerImpl::WaitAll() {
  const std::shared_ptr<NodeImpl> node = pool_->LockNode();
  if (!node || node->GetEngine().IsEngineThread()) return kFail;

  std::unique_lock lock(mutex_);
  if (unfinished_ == 0) return std::exchange(lostAny_, false) ? kMessageLost : kOk;
  const auto finished = waiters_.emplace_back(std::make_shared<SignalerData>());
  lock.unlock();

  node->WaitForSignal(*finished);
  return finished->GetValue();
}

bool MessageBalancerImpl::Recover(const Binary& payload, const std::vector<Message>& answers) {
  if (!policy_ || !pool_->LockNode()) return false;
  MessageBalancer handle{Ref(this)};
  return policy_(handle, payload, answers);
}

void MessageBalancerImpl::Complete(bool lost) {
  const std::lock_guard lock(mutex_);
  lostAny_ |= lost;
  if (--unfinished_ != 0 || waiters_.empty()) return;
  for (const auto& waiter : waiters_) waiter->Signal(lostAny_ ? kMessageLost : kOk);
  waiters_.clear();
  lostAny_ = false;
}

ResultCode MessageBalancer::SendBinary(const Binary& bytes, const SendOptions& options) {
  if (options.timeout >= 0) return kInvalidArgument;
  return impl_ ? impl_->Send(bytes, options) : kFail;
}

ResultCode MessageBalancer::SendText(const Message& text, const SendOptions& options) {
  return SendBinary(text, options);
}

ResultCode MessageBalancer::SendBinaryWithInterrupt(const Binary& bytes, Interruption& interruption) {
  return SendBinary(bytes, {.interruption = interruption});
}

ResultCode MessageBalancer::SendTextWithInterrupt(const Message& text, Interruption& interruption) {
  return SendBinaryWithInterrupt(text, interruption);
}

ResultCode MessageBalancer::WaitAll() { return impl_ ? impl_->WaitAll() : kFail; }

bool resendIfNoAnswer(MessageBalancer& balancer, const Message& message,
                      const std::vector<Message>& answers) {
  return answers.empty() && succeeded(balancer.SendBinary(message));
}

}  // namespace QZ
