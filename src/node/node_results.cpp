#include <utility>

#include <qz/node/delegate_results.h>
#include <qz/node/signaler.h>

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
