#pragma once

#include <memory>

#include <qz/core/export.h>

namespace QZ {

class LogContextImpl;

/// A destination of log events. All events of a process go to its default context, which any thread may read
/// or replace.
class QZ_API LogContext {
 public:
  /// `impl` may be null: such a context drops every event.
  explicit LogContext(std::unique_ptr<LogContextImpl>&& impl);
  LogContext(const LogContext&) = delete;
  LogContext& operator=(const LogContext&) = delete;
  ~LogContext();

  /// The default; empty before its first use, while it is being replaced, and once the process is exiting.
  static std::shared_ptr<LogContext> GetDefaultLogContext();

  /// The same, but the first use builds the default for the current provider.
  static std::shared_ptr<LogContext> GetOrCreateDefaultLogContext();

  /// Replaces the default; an empty pointer clears it. Events raised until the previous default has been
  /// released are dropped. An event under way keeps its context alive, and its thread may then destroy it.
  static void SetDefaultLogContext(const std::shared_ptr<LogContext>& context);

  /// For the library's own use; may be null.
  LogContextImpl* GetImpl() const { return impl_.get(); }

 private:
  std::unique_ptr<LogContextImpl> impl_;
};

}  // namespace QZ
