#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "hypervisor/error_history.h"
#include "log/forwarders.h"
#include "node/stranger_reports.h"

namespace QZ {

class Client;
class ContextImpl;
class Engine;

/// Where the hypervisor's failures reach the operator: the context's error callback, the log and the history.
///
/// What is reported while a WebSocket peer's message is handled is a stranger's doing, and strangers may
/// send much faster than anyone can read: such a report is made printable and cut to
/// `StrangerBounds::kHistoryStrangerTextBytes`, it passes a `ReportThrottle` whichever thread heard the
/// stranger, and those held back are told as one line once the second is over.
class ErrorReporter {
 public:
  /// Makes what its thread reports a stranger's doing while it lives, when `sender` is a WebSocket peer.
  class StrangerTurn {
   public:
    StrangerTurn(const ErrorReporter& reporter, const Client& sender);
    ~StrangerTurn();
    StrangerTurn(const StrangerTurn&) = delete;
    StrangerTurn& operator=(const StrangerTurn&) = delete;

   private:
    const ErrorReporter* previous_;
  };

  ErrorReporter(ContextImpl& context, Engine& engine) : context_(context), engine_(engine) {}

  /// A log event that a report is written to.
  using LogEvent = void (*)(std::string_view) noexcept;

  /// Reports, logs and records `text`. Safe from any thread: off the compute thread the text reaches the
  /// history through a posted message.
  void PublishError(const std::string& text) { PublishError(text, &Log::qzError); }
  /// The same, logged as `event`: a failure that has an event of its own.
  void PublishError(const std::string& text, LogEvent event);
  /// The same without the log event, for a failure that has an event of its own.
  void PublishErrorUnlogged(const std::string& text);
  /// Reports `text` as a stranger's doing, from any thread: for a failure that a WebSocket peer causes
  /// where no message of its own is being handled, as when its frame header is refused on the I/O thread.
  void PublishStrangerError(const std::string& text);

  /// Tells how many reports of strangers were held back in a second that is over, if any were. The
  /// supervision pass calls it, so that the count is told also once the strangers have gone quiet.
  void ReportHeldBack();
  /// What a report may quote of a stranger's message: printable, and cut to `StrangerBounds::kQuotedBytes`.
  static std::string QuoteStranger(std::string_view text);

  /// Compute thread only.
  ErrorHistory& History() { return history_; }

 private:
  using Clock = ReportThrottle::Clock;

  bool InStrangerTurn() const;
  /// `event` may be null: the report is then not logged.
  void ReportStranger(const std::string& text, LogEvent event);
  /// Logs, reports and records a stranger's doing among the strangers' entries of the history.
  void WriteStrangerReport(const std::string& text, LogEvent event);

  ContextImpl& context_;
  Engine& engine_;
  ErrorHistory history_;
  // Strangers are heard on the thread that routes messages and on the I/O thread.
  std::mutex strangersMutex_;
  ReportThrottle strangersThrottle_;
};

}  // namespace QZ
