#pragma once

#include <qz/log/internal_trace.h>

#include "system/launch_trace.h"

namespace QZ {

/// The trace of one launched process. Unless it was ended before, it ends with the code 0 when destroyed.
class ProcessTrace : public InternalTrace, public LaunchTrace {
 public:
  ProcessTrace(const TraceContext& cause, const LaunchDescription& launch);
  ~ProcessTrace() override;

  void End(int32_t rc) final;

 private:
  int pid_;
};

}  // namespace QZ
