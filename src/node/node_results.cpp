#include <utility>

#include <qz/node/delegate_results.h>
#include <qz/node/signaler.h>

#include "engine/answer_holder.h"
#include "engine/signal_state.h"
#include "node/call_results.h"
#include "node/node_impl.h"

namespace QZ {

Results::Results(Node& node) : Results(NodeImpl::Of(node)) {}

Results::Results(NodeImpl& node) : Results(node.GetEngine()) {}

Signaler::Signaler(Node& node, std::shared_ptr<SignalerData> done)
    : Results(node), node_(node), done_(std::move(done)) {}

Signaler::~Signaler() {
  if (done_) done_->Signal(0);
}

ResultCode Signaler::OnBinary(const Binary& answer, Channel& channel) {
  return node_.OnBinary(answer, channel);
}

ResultCode Signaler::OnText(const StringView& answer, Channel& channel) {
  return node_.OnText(answer, channel);
}

CallResults::CallResults(NodeImpl& impl, Node& node) : Results(impl), node_(node) {
  AnswerHolder::Of(*this).SetFinisher(&Finished);
}

ResultCode CallResults::OnBinary(const Binary& answer, Channel& channel) {
  return node_.OnBinary(answer, channel);
}

ResultCode CallResults::OnText(const StringView& answer, Channel& channel) {
  return node_.OnText(answer, channel);
}

void CallResults::Finished(Results& results) {
  auto& call = static_cast<CallResults&>(results);
  call.done_.Signal(AnswerHolder::Of(call).TakeUndelivered() ? kFail : kOk);
  if (call.shares_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete &call;
}

bool CallResults::EndWait() {
  if (shares_.fetch_sub(1, std::memory_order_acq_rel) != 1) return false;
  // A wait that timed out, or a send that failed, left the signal untaken.
  while (SignalState::Of(done_).TryTake()) continue;
  return true;
}

DelegateResults::DelegateResults(Node& node, Channel& requester) : Results(node), requester_(requester) {}

ResultCode DelegateResults::OnBinary(const Binary& answer, Channel&) {
  requester_.AnswerBinary(answer);
  return kOk;
}

ResultCode DelegateResults::OnText(const StringView& answer, Channel&) {
  requester_.AnswerText(answer);
  return kOk;
}

}  // namespace QZ
