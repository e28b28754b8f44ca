#include "log/select_trace.h"

#include <utility>

#include "log/raise_event.h"

namespace QZ {

using Log::Event;
using Log::forwardEvent;

SelectTrace::SelectTrace(const TraceContext& cause, std::string pool, std::string uniqueName)
    : InternalTrace(cause), pool_(std::move(pool)), uniqueName_(std::move(uniqueName)) {
  forwardEvent(&Event::selectTraceStart, GetCurrentTraceId(), GetParentTraceId(), GetPreviousTraceId(), pool_,
               uniqueName_);
}

SelectTrace::~SelectTrace() { forwardEvent(&Event::selectTraceEnd, GetCurrentTraceId(), 0); }

void SelectTrace::Accepted(std::string_view hypervisorId) const {
  Log::qzSelectAccepted(GetTraceContext(), pool_, uniqueName_, hypervisorId);
}

void SelectTrace::InfoPending() const {
  forwardEvent(&Event::selectTraceInfoPending, GetCurrentTraceId(), pool_, uniqueName_);
}

void SelectTrace::InfoResolved(std::string_view hypervisorId, int index) const {
  forwardEvent(&Event::selectTraceInfoResolved, GetCurrentTraceId(), pool_, uniqueName_, hypervisorId, index);
}

void SelectTrace::Warning(std::string_view reason) const {
  forwardEvent(&Event::selectTraceWarning, GetCurrentTraceId(), pool_, uniqueName_, reason);
}

}  // namespace QZ
