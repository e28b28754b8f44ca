#pragma once

#include <memory>

#include <qz/core/export.h>
#include <qz/core/result_code.h>
#include <qz/log/trace_context.h>

namespace JSON {
class JOStream;
}

namespace QZ {

class TraceImpl;

/// A unit of user work whose start, notes and end are logged under one identifier. It starts when it is made,
/// and ends with `End` or else, with the code 0, when it is destroyed. One thread at a time.
///
/// A trace does not copy the provider and event name that it is started with: they must outlive it.
/// A moved-from trace logs nothing and has the absent context.
class QZ_API Trace {
 public:
  /// Starts a trace without parent.
  Trace(const char* provider, const char* eventName, bool async);
  Trace(const char* provider, const char* eventName, const JSON::JOStream& tags, bool async);

  Trace(Trace&& other) noexcept;
  Trace& operator=(Trace&& other) noexcept;
  ~Trace();

  /// Starts a trace whose parent is this one.
  Trace Child(const char* provider, const char* eventName, bool async) const;
  Trace Child(const char* provider, const char* eventName, const JSON::JOStream& tags, bool async) const;

  /// Starts a trace caused by `cause`, such as the context that came with a message.
  static Trace Child(const TraceContext& cause, const char* provider, const char* eventName, bool async);
  static Trace Child(const TraceContext& cause, const char* provider, const char* eventName,
                     const JSON::JOStream& tags, bool async);

  /// Notes inside the trace.
  void Critical(const char* eventName, const char* message) const;
  void Critical(const char* eventName, const char* message, const JSON::JOStream& tags) const;
  void Error(const char* eventName, const char* message) const;
  void Error(const char* eventName, const char* message, const JSON::JOStream& tags) const;
  void Warning(const char* eventName, const char* message) const;
  void Warning(const char* eventName, const char* message, const JSON::JOStream& tags) const;
  void Info(const char* eventName, const char* message) const;
  void Info(const char* eventName, const char* message, const JSON::JOStream& tags) const;
  void Debug(const char* eventName, const char* message) const;
  void Debug(const char* eventName, const char* message, const JSON::JOStream& tags) const;

  /// Logs the end, as a warning unless `rc` is 0. Every call logs.
  void End();
  void End(ResultCode rc);
  void End(ResultCode rc, const JSON::JOStream& tags);

  /// Ends this trace with `rc` and `endTags` and goes on, in place, as a new one that has no parent and
  /// names the ended trace as its previous.
  void Next(const char* provider, const char* eventName);
  void Next(const char* provider, const char* eventName, ResultCode rc);
  void Next(const char* provider, const char* eventName, ResultCode rc, const JSON::JOStream& endTags);
  void Next(const char* provider, const char* eventName, const JSON::JOStream& tags);
  void Next(const char* provider, const char* eventName, const JSON::JOStream& tags, ResultCode rc);
  void Next(const char* provider, const char* eventName, const JSON::JOStream& tags, ResultCode rc,
            const JSON::JOStream& endTags);

  const TraceId& GetCurrentTraceId() const;
  const TraceId& GetParentTraceId() const;

  /// To be sent with a message, so that the receiver's work becomes a child of this trace.
  const TraceContext& GetTraceContext() const;
  operator const TraceContext&() const { return GetTraceContext(); }

 private:
  explicit Trace(std::unique_ptr<TraceImpl>&& impl);

  std::unique_ptr<TraceImpl> impl_;
};

}  // namespace QZ
