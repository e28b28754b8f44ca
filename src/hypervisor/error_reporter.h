#pragma once

#include <string>

#include "hypervisor/error_history.h"

namespace QZ {

class ContextImpl;
class Engine;

/// Where the hypervisor's failures reach the operator: the context's error callback, the log and the history.
class ErrorReporter {
 public:
  ErrorReporter(ContextImpl& context, Engine& engine) : context_(context), engine_(engine) {}

  /// Reports, logs and records `text`. Safe from any thread: off the compute thread the text reaches the
  /// history through a posted message.
  void PublishError(const std::string& text);
  /// The same without the log event, for a failure that has an event of its own.
  void PublishErrorUnlogged(const std::string& text);

  /// Compute thread only.
  ErrorHistory& History() { return history_; }

 private:
  ContextImpl& context_;
  Engine& engine_;
  ErrorHistory history_;
};

}  // namespace QZ
