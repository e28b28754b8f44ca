#include "log/process_trace.h"

#include "log/raise_event.h"

namespace QZ {

ProcessTrace::ProcessTrace(const TraceContext& cause, const LaunchDescription& launch)
    : InternalTrace(cause), pid_(launch.pid) {
  Log::forwardEvent(&Log::Event::processTraceStart, GetCurrentTraceId(), GetParentTraceId(),
                    GetPreviousTraceId(), launch.commandLine, pid_, launch.redirectFile,
                    static_cast<int>(launch.flags), launch.boxed ? 1 : 0);
}

ProcessTrace::~ProcessTrace() { End(0); }

void ProcessTrace::End(int32_t rc) {
  if (MarkEnded()) Log::forwardEvent(&Log::Event::processTraceEnd, GetCurrentTraceId(), rc, pid_);
}

LaunchTracer launchTracer(const TraceContext& cause) {
  return [cause](const LaunchDescription& launch) { return std::make_shared<ProcessTrace>(cause, launch); };
}

LaunchTracer launchTracer() { return launchTracer(TraceContext()); }

}  // namespace QZ
