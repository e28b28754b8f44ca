#pragma once

#include <qz/core/export.h>
#include <qz/log/trace_context.h>

namespace QZ {

/// What every kind of trace has: a context of its own and the links to its cause and its predecessor.
class QZ_API InternalTrace {
 public:
  InternalTrace(const InternalTrace&) = delete;
  InternalTrace& operator=(const InternalTrace&) = delete;

  const TraceId& GetCurrentTraceId() const { return context_.GetTraceId(); }
  const TraceId& GetParentTraceId() const { return parent_; }
  const TraceId& GetPreviousTraceId() const { return previous_; }
  const TraceContext& GetTraceContext() const { return context_; }
  operator const TraceContext&() const { return context_; }

 protected:
  /// Takes a fresh identifier and the verbose flag of `cause`, which becomes the parent.
  explicit InternalTrace(const TraceContext& cause = TraceContext::none, TraceId previous = {});
  ~InternalTrace() = default;

  /// Marks the trace ended; true the first time.
  bool MarkEnded();

 private:
  TraceContext context_;
  TraceId parent_;
  TraceId previous_;
  bool ended_ = false;
};

}  // namespace QZ
