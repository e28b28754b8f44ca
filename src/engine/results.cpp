/*
 * Counts the references to a `Results` and decides what happens when the last one goes. If a
 * request or an emission went out, `Join` comes before the end: in place where `JoinHere::active_`
 * is set on the thread, otherwise through a local completion message posted to the engine. That
 * message takes a new reference, so the count reaches zero a second time, and the object is
 * finished then.
 */
#include "engine/answer_holder.h"
#include "engine/engine.h"
#include "engine/interruption_impl.h"

namespace QZ {

Results::Results(Engine& engine) : holder_(std::make_unique<AnswerHolder>(engine, *this)) {}
Results::~Results() = default;

ResultCode Results::OnBinary(const Binary&, Channel&) { return kNotImplemented; }
ResultCode Results::OnText(const StringView&, Channel&) { return kNotImplemented; }
ResultCode Results::Join() { return kNotImplemented; }

void Results::AddRef() { holder_->references_.fetch_add(1, std::memory_order_relaxed); }

void Results::Release() {
  if (--holder_->references_ > 0) return;
  // `exchange` clears the flag so that the second drop finishes: the count goes from 1 to 0 and
  // posts, the message raises it to 1, and its release finds the flag false unless `Join` sent
  // again. With a stopped engine, `Join` is skipped.
  if (holder_->requestSent_.exchange(false) && !holder_->engine_->IsStopped()) {
    if (!AnswerHolder::JoinHere::active_) return holder_->PostLocalCompletion();
    // What `Join` and the destructor release runs inside the owner's code, where nothing may be joined.
    AnswerHolder::JoinHere::active_ = false;
    Join();
    holder_->Finish();
    AnswerHolder::JoinHere::active_ = true;
    return;
  }
  holder_->Finish();
}

thread_local bool AnswerHolder::JoinHere::active_ = false;

AnswerHolder::AnswerHolder(Engine& engine, Results& results)
    : engine_(engine.shared_from_this()), results_(results) {}

void AnswerHolder::Finish() {
  if (finisher_ != nullptr) return finisher_(results_);
  // This destroys the holder too, since `results_` owns it; no member may be used afterwards.
  delete &results_;
}

void AnswerHolder::PostLocalCompletion() {
  // The message owns a reference, so the `Results` goes with it whether it is dispatched, refused or
  // discarded. That may happen on another thread before the post returns, and take this holder along.
  const std::shared_ptr<Engine> engine = engine_;
  results_.AddRef();
  // The payload points at the `Results` itself, not at a stored pointer; its size is only a mark
  // that `RunLocalCompletion` checks.
  Binary owner(&results_, sizeof(Results*),
               [](const void* results) { static_cast<Results*>(const_cast<void*>(results))->Release(); });
  engine->PushInput(engine->GetLocalClient(), HeaderWord::Make(true, HeaderType::kLocalCompletion),
                    std::move(owner));
}

void AnswerHolder::RunLocalCompletion(const Binary& payload) {
  if (payload.GetSize() != sizeof(Results*) || payload.GetData() == nullptr) return;
  static_cast<Results*>(const_cast<void*>(payload.GetData()))->Join();
}

ResultCode AnswerHolder::SendRequest(const std::shared_ptr<RequestTarget>& target, const Binary& payload,
                                     const SendOptions& options) {
  if (options.timeout >= 0) return kInvalidArgument;
  InterruptionImpl* interruption = InterruptionImpl::Of(options.interruption);
  if (interruption != nullptr && interruption->IsArmedStandalone()) return kFail;

  std::uint32_t number = 0;
  const ResultCode result = engine_->SendRequest(target, payload, &results_, number, options.traceContext);
  if (failed(result)) return result;
  // A send that failed has returned above, so it causes no `Join` by itself.
  requestSent_ = true;
  if (interruption != nullptr) interruption->Arm(target, number);
  return kOk;
}

ResultCode AnswerHolder::Emit(const Binary& topic, const Binary& payload, const EmitOptions& options) {
  const ResultCode result = engine_->EmitWith(results_, topic, payload, options.traceContext);
  if (result == kOk) requestSent_ = true;
  return result;
}

}  // namespace QZ
