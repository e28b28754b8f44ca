#include <utility>

#include <qz/log/internal_trace.h>

namespace QZ {

InternalTrace::InternalTrace(const TraceContext& cause, TraceId previous)
    : context_(cause.GetVerboseMode()), parent_(cause.GetTraceId()), previous_(std::move(previous)) {}

bool InternalTrace::MarkEnded() { return !std::exchange(ended_, true); }

}  // namespace QZ
