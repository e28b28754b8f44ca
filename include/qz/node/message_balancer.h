#pragma once

#include <functional>
#include <utility>
#include <vector>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/message.h>
#include <qz/core/ref.h>
#include <qz/core/result_code.h>
#include <qz/engine/send_options.h>

namespace QZ {

class MessageBalancerImpl;

/// Spreads requests over the members of a pool, each of which handles one at a time; the others wait their
/// turn in the sending node. Answers reach that node's handlers.
///
/// Made by `NodePool::CreateMessageBalancer`. Copies share one balancer. Thread-safe. Every call gives
/// `kFail` on a default balancer, and once the node has stopped.
class QZ_API MessageBalancer {
 public:
  /// Asked when the member that had `message` went away, with the answers that it had given. True means that
  /// the message is taken care of, so it does not count as lost. It may send through the balancer.
  using AnswerPolicy = std::function<bool(MessageBalancer& balancer, const Message& message,
                                          const std::vector<Message>& answers)>;

  MessageBalancer() = default;
  /// For the library's own use.
  explicit MessageBalancer(Ref<MessageBalancerImpl> impl) : impl_(std::move(impl)) {}

  /// Returns at once, so `options` must have no time-out.
  ResultCode SendBinary(const Binary& bytes, const SendOptions& options = {});
  ResultCode SendText(const Message& text, const SendOptions& options = {});
  ResultCode SendBinaryWithInterrupt(const Binary& bytes, Interruption& interruption);
  ResultCode SendTextWithInterrupt(const Message& text, Interruption& interruption);

  /// Waits until no message is left: `kOk`, or 1 when any was lost since the last wait. `kFail` inside a
  /// handler.
  ResultCode WaitAll();

 private:
  Ref<MessageBalancerImpl> impl_;
};

/// An `AnswerPolicy` that hands a message to another member, unless the lost one had begun to answer.
QZ_API bool resendIfNoAnswer(MessageBalancer& balancer, const Message& message,
                             const std::vector<Message>& answers);

}  // namespace QZ
