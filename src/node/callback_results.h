#pragma once

#include <memory>
#include <utility>

#include <qz/engine/results.h>
#include <qz/engine/signaler_data.h>
#include <qz/node/private_services.h>

#include "engine/answer_holder.h"

namespace QZ {

/// Hands each answer to a function, and signals `done`, if given, when it is destroyed: that also happens
/// when the node stops, while `Join` does not. The signal's value is `kFail` when the request never left.
class CallbackResults final : public Results {
 public:
  CallbackResults(NodeImpl& node, PrivateServices::AnswerCallback onAnswer,
                  std::shared_ptr<SignalerData> done = nullptr)
      : Results(node), onAnswer_(std::move(onAnswer)), done_(std::move(done)) {}

  ~CallbackResults() override {
    onAnswer_ = nullptr;  // What it captured may belong to the waiter.
    if (done_) done_->Signal(AnswerHolder::Of(*this).TakeUndelivered() ? kFail : kOk);
  }

  ResultCode OnBinary(const Binary& answer, Channel& channel) override {
    return onAnswer_ ? onAnswer_(answer, channel) : kOk;
  }
  ResultCode OnText(const StringView& answer, Channel& channel) override {
    return onAnswer_ ? onAnswer_(answer, channel) : kOk;
  }

 private:
  PrivateServices::AnswerCallback onAnswer_;
  const std::shared_ptr<SignalerData> done_;
};

}  // namespace QZ
