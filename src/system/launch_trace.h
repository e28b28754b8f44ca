#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace QZ {

class TraceContext;

/// The log's record of one launched process. Destroying it ends it, if End has not.
class LaunchTrace {
 public:
  virtual ~LaunchTrace() = default;
  /// Only the first call has an effect.
  virtual void End(int32_t rc) = 0;
};

/// What a trace is told about the process at its start.
struct LaunchDescription {
  std::string commandLine;
  int32_t pid = 0;
  std::string redirectFile;
  uint32_t flags = 0;
  bool boxed = false;
};

/// Starts the trace of a process; it knows the work that caused the launch.
using LaunchTracer = std::function<std::shared_ptr<LaunchTrace>(const LaunchDescription&)>;

/// Tracers that write to the log, which defines them: for launches caused by `cause`, or by a fresh context.
LaunchTracer launchTracer(const TraceContext& cause);
LaunchTracer launchTracer();

}  // namespace QZ
