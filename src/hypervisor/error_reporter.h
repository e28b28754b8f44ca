#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "hypervisor/error_history.h"

namespace QZ {

class ContextImpl;
class Engine;

/// Where the hypervisor's failures reach the operator: the context's error callback, the log and the history.
class ErrorReporter {
 public:
  /// The reports of strangers' messages that reach the operator in one second; the others are counted.
  static constexpr uint32_t kStrangerReportsPerSecond = 20;
  /// How much of a stranger's text a report quotes.
  static constexpr size_t kMaxQuotedBytes = 256;

  ErrorReporter(ContextImpl& context, Engine& engine) : context_(context), engine_(engine) {}

  /// Reports, logs and records `text`. Safe from any thread: off the compute thread the text reaches the
  /// history through a posted message.
  void PublishError(const std::string& text);
  /// The same without the log event, for a failure that has an event of its own.
  void PublishErrorUnlogged(const std::string& text);

  /// Reports a WebSocket peer's message that was refused, as `PublishError` does, unless
  /// `kStrangerReportsPerSecond` have been reported in this second already: strangers may send much faster
  /// than anyone can read. Those held back are told as one line once the second is over. Build `text` with
  /// `QuoteStranger`. Compute thread only.
  void ReportStranger(const std::string& text);
  /// Tells how many reports of strangers were held back in a second that is over, if any were. The
  /// supervision pass calls it, so that the count is told also when the strangers have gone quiet.
  void ReportHeldBack();
  /// What a report may quote of a stranger's `text`: printable, and cut to `kMaxQuotedBytes`.
  static std::string QuoteStranger(std::string_view text);

  /// Compute thread only.
  ErrorHistory& History() { return history_; }

 private:
  using Clock = std::chrono::steady_clock;

  /// Starts a new second when the last one is over; true when a report fits in it.
  bool AdmitStranger(Clock::time_point now);
  /// Like `PublishError`, but kept in the history among the strangers' entries.
  void WriteStrangerReport(const std::string& text);

  ContextImpl& context_;
  Engine& engine_;
  ErrorHistory history_;
  Clock::time_point secondStart_{};
  uint32_t reportedThisSecond_ = 0;
  uint64_t heldBack_ = 0;
};

}  // namespace QZ
