#pragma once

#include <string_view>

#include <qz/log/internal_trace.h>

namespace QZ {

/// The trace of one launched process. Unless it was ended before, it ends with the code 0 when destroyed.
class ProcessTrace : public InternalTrace {
 public:
  ProcessTrace(const TraceContext& cause, std::string_view executable, int pid, std::string_view redirectFile,
               int flags, bool boxed);
  ~ProcessTrace();

  /// Only the first call logs.
  void End(int exitCode);

 private:
  int pid_;
};

}  // namespace QZ
