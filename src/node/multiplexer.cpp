#include <utility>

#include <qz/node/multiplexer.h>

#include "engine/answer_holder.h"
#include "node/node_id_impl.h"

namespace QZ {

Multiplexer::Multiplexer(Results* results) : results_(results) {
  if (results_ != nullptr) results_->AddRef();
}

Multiplexer& Multiplexer::operator=(Multiplexer other) noexcept {
  std::swap(results_, other.results_);
  return *this;
}

Multiplexer::~Multiplexer() {
  if (results_ != nullptr) results_->Release();
}

ResultCode Multiplexer::SendBinary(const NodeId& target, const Binary& bytes,
                                   const SendOptions& options) const {
  if (options.timeout >= 0) return kInvalidArgument;
  return results_ ? AnswerHolder::Of(*results_).SendRequest(target.GetImpl(), bytes, options) : kFail;
}

ResultCode Multiplexer::SendText(const NodeId& target, const Message& text,
                                 const SendOptions& options) const {
  return SendBinary(target, text, options);
}

ResultCode Multiplexer::SendBinaryWithInterrupt(const NodeId& target, const Binary& bytes,
                                                Interruption& interruption) const {
  return SendBinary(target, bytes, {.interruption = interruption});
}

ResultCode Multiplexer::SendTextWithInterrupt(const NodeId& target, const Message& text,
                                              Interruption& interruption) const {
  return SendBinaryWithInterrupt(target, text, interruption);
}

ResultCode Multiplexer::EmitBinary(const Message& topic, const Binary& bytes,
                                   const EmitOptions& options) const {
  return results_ ? AnswerHolder::Of(*results_).Emit(topic, bytes, options) : kFail;
}

ResultCode Multiplexer::EmitText(const Message& topic, const Message& text,
                                 const EmitOptions& options) const {
  return EmitBinary(topic, text, options);
}

}  // namespace QZ
