#include <utility>

#include <qz/log/internal_trace.h>
#include <qz/log/trace.h>

#include "log/raise_event.h"

namespace QZ {

using Log::Event;
using Log::forwardEvent;
using Log::Tags;

class TraceImpl : public InternalTrace {
 public:
  TraceImpl(const TraceContext& cause, const char* provider, const char* eventName, Tags tags, bool async,
            TraceId previous = {})
      : InternalTrace(cause, std::move(previous)), provider_(provider), eventName_(eventName), async_(async) {
    forwardEvent(&Event::usrTraceStart, provider_, eventName_, async_, GetCurrentTraceId(),
                 GetParentTraceId(), GetPreviousTraceId(), tags);
  }

  ~TraceImpl() {
    if (MarkEnded()) End(kOk, nullptr);
  }

  void Note(decltype(&Event::usrTraceInfo) slot, const char* eventName, const char* message,
            Tags tags) const {
    forwardEvent(slot, provider_, eventName, GetCurrentTraceId(), message, tags);
  }

  void End(ResultCode rc, Tags tags) {
    const auto slot = rc == kOk ? &Event::usrTraceEnd_v2 : &Event::usrTraceEndWarning_v2;
    forwardEvent(slot, provider_, eventName_, async_, GetCurrentTraceId(), rc, tags);
    MarkEnded();
  }

  /// Ends this trace and starts its successor.
  std::unique_ptr<TraceImpl> Next(const char* provider, const char* eventName, Tags tags, ResultCode rc,
                                  Tags endTags) {
    End(rc, endTags);
    return std::make_unique<TraceImpl>(TraceContext::none, provider, eventName, tags, async_,
                                       GetCurrentTraceId());
  }

 private:
  const char* provider_;
  const char* eventName_;
  bool async_;
};

Trace::Trace(std::unique_ptr<TraceImpl>&& impl) : impl_(std::move(impl)) {}

Trace::Trace(const char* provider, const char* eventName, bool async)
    : Trace(Child(TraceContext::none, provider, eventName, async)) {}

Trace::Trace(const char* provider, const char* eventName, const JSON::JOStream& tags, bool async)
    : Trace(Child(TraceContext::none, provider, eventName, tags, async)) {}

Trace::Trace(Trace&& other) noexcept = default;
Trace& Trace::operator=(Trace&& other) noexcept = default;
Trace::~Trace() = default;

Trace Trace::Child(const char* provider, const char* eventName, bool async) const {
  return Child(GetTraceContext(), provider, eventName, async);
}

Trace Trace::Child(const char* provider, const char* eventName, const JSON::JOStream& tags,
                   bool async) const {
  return Child(GetTraceContext(), provider, eventName, tags, async);
}

Trace Trace::Child(const TraceContext& cause, const char* provider, const char* eventName, bool async) {
  return Trace(std::make_unique<TraceImpl>(cause, provider, eventName, nullptr, async));
}

Trace Trace::Child(const TraceContext& cause, const char* provider, const char* eventName,
                   const JSON::JOStream& tags, bool async) {
  return Trace(std::make_unique<TraceImpl>(cause, provider, eventName, &tags, async));
}

void Trace::Critical(const char* eventName, const char* message) const {
  if (impl_) impl_->Note(&Event::usrTraceCritical, eventName, message, nullptr);
}

void Trace::Critical(const char* eventName, const char* message, const JSON::JOStream& tags) const {
  if (impl_) impl_->Note(&Event::usrTraceCritical, eventName, message, &tags);
}

void Trace::Error(const char* eventName, const char* message) const {
  if (impl_) impl_->Note(&Event::usrTraceError, eventName, message, nullptr);
}

void Trace::Error(const char* eventName, const char* message, const JSON::JOStream& tags) const {
  if (impl_) impl_->Note(&Event::usrTraceError, eventName, message, &tags);
}

void Trace::Warning(const char* eventName, const char* message) const {
  if (impl_) impl_->Note(&Event::usrTraceWarning, eventName, message, nullptr);
}

void Trace::Warning(const char* eventName, const char* message, const JSON::JOStream& tags) const {
  if (impl_) impl_->Note(&Event::usrTraceWarning, eventName, message, &tags);
}

void Trace::Info(const char* eventName, const char* message) const {
  if (impl_) impl_->Note(&Event::usrTraceInfo, eventName, message, nullptr);
}

void Trace::Info(const char* eventName, const char* message, const JSON::JOStream& tags) const {
  if (impl_) impl_->Note(&Event::usrTraceInfo, eventName, message, &tags);
}

void Trace::Debug(const char* eventName, const char* message) const {
  if (impl_) impl_->Note(&Event::usrTraceDebug, eventName, message, nullptr);
}

void Trace::Debug(const char* eventName, const char* message, const JSON::JOStream& tags) const {
  if (impl_) impl_->Note(&Event::usrTraceDebug, eventName, message, &tags);
}

void Trace::End() { End(kOk); }

void Trace::End(ResultCode rc) {
  if (impl_) impl_->End(rc, nullptr);
}

void Trace::End(ResultCode rc, const JSON::JOStream& tags) {
  if (impl_) impl_->End(rc, &tags);
}

void Trace::Next(const char* provider, const char* eventName) {
  if (impl_) impl_ = impl_->Next(provider, eventName, nullptr, kOk, nullptr);
}

void Trace::Next(const char* provider, const char* eventName, ResultCode rc) {
  if (impl_) impl_ = impl_->Next(provider, eventName, nullptr, rc, nullptr);
}

void Trace::Next(const char* provider, const char* eventName, ResultCode rc, const JSON::JOStream& endTags) {
  if (impl_) impl_ = impl_->Next(provider, eventName, nullptr, rc, &endTags);
}

void Trace::Next(const char* provider, const char* eventName, const JSON::JOStream& tags) {
  if (impl_) impl_ = impl_->Next(provider, eventName, &tags, kOk, nullptr);
}

void Trace::Next(const char* provider, const char* eventName, const JSON::JOStream& tags, ResultCode rc) {
  if (impl_) impl_ = impl_->Next(provider, eventName, &tags, rc, nullptr);
}

void Trace::Next(const char* provider, const char* eventName, const JSON::JOStream& tags, ResultCode rc,
                 const JSON::JOStream& endTags) {
  if (impl_) impl_ = impl_->Next(provider, eventName, &tags, rc, &endTags);
}

const TraceId& Trace::GetCurrentTraceId() const { return GetTraceContext().GetTraceId(); }

const TraceId& Trace::GetParentTraceId() const { return impl_ ? impl_->GetParentTraceId() : TraceId::empty; }

const TraceContext& Trace::GetTraceContext() const {
  return impl_ ? impl_->GetTraceContext() : TraceContext::none;
}

}  // namespace QZ
