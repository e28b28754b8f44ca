#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <qz/core/ref.h>
#include <qz/node/message_balancer.h>

namespace QZ {

class Client;
class NodePoolImpl;
class SignalerData;

/// One send through a balancer. It must be completed exactly once.
struct BalancedMessage {
  /// Sends it to a member that has been marked busy for it. When the request is over the member gets the next
  /// message, and this one is completed. A failure only completes it.
  ResultCode SendTo(const Client& member) &&;
  /// Completes a message that never reached a member.
  void Abandon() &&;

  Ref<MessageBalancerImpl> balancer;
  Binary payload;
  SendOptions options;
};

/// What the copies of a `MessageBalancer` share: the count of its unfinished messages. Thread-safe.
class MessageBalancerImpl : public RefCounted {
 public:
  MessageBalancerImpl(std::shared_ptr<NodePoolImpl> pool, MessageBalancer::AnswerPolicy policy);

  ResultCode Send(const Binary& payload, const SendOptions& options);
  ResultCode WaitAll();

  NodePoolImpl& GetPool() const { return *pool_; }
  bool HasPolicy() const { return policy_ != nullptr; }
  /// Whether the policy takes care of a message whose member has gone.
  bool Recover(const Binary& payload, const std::vector<Message>& answers);
  void Complete(bool lost);

 private:
  const std::shared_ptr<NodePoolImpl> pool_;
  const MessageBalancer::AnswerPolicy policy_;

  std::mutex mutex_;
  std::size_t unfinished_ = 0;
  bool lostAny_ = false;
  std::vector<std::shared_ptr<SignalerData>> waiters_;
};

}  // namespace QZ
