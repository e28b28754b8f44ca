#include <atomic>
#include <utility>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/log/trace_context.h>

namespace QZ {

struct TraceContextImpl {
  TraceContextImpl(TraceId traceId, bool isVerbose) : id(std::move(traceId)), verbose(isVerbose) {}

  const TraceId id;
  std::atomic<bool> verbose;
};

constinit const TraceContext TraceContext::none(nullptr);

TraceContext::TraceContext() : TraceContext(false) {}

TraceContext::TraceContext(bool verbose) : TraceContext(TraceId(TraceId::generate), verbose) {}

TraceContext::TraceContext(TraceId id, bool verbose)
    : impl_(std::make_shared<TraceContextImpl>(std::move(id), verbose)) {}

const TraceId& TraceContext::GetTraceId() const { return impl_ ? impl_->id : TraceId::empty; }

bool TraceContext::GetVerboseMode() const { return impl_ && impl_->verbose.load(std::memory_order_relaxed); }

void TraceContext::SetVerboseMode(bool verbose) {
  if (impl_) impl_->verbose.store(verbose, std::memory_order_relaxed);
}

bool TraceContext::operator==(const TraceContext& other) const {
  return IsPresent() == other.IsPresent() && GetTraceId() == other.GetTraceId();
}

void TraceContext::Serialize(BinaryWriter& writer) const {
  if (!impl_) {
    writer.WriteUint32(0);
    return;
  }
  JSON::JOStream json;
  json.Add("qz", impl_->id.GetStringView());
  if (GetVerboseMode()) json.Add("v", true);
  writer.WriteString(json.ToString());
}

TraceContext TraceContext::UnSerialize(BinaryReader& reader) {
  StringView text;
  if (failed(reader.ReadStringView(text))) return none;
  JSON::JIStream json;
  if (!json.ParseView(text, true)) return TraceContext(TraceId::empty, false);
  return TraceContext(TraceId(json.ReadStringView("qz")), json.Exist("v"));
}

}  // namespace QZ
