#include "hypervisor/error_reporter.h"

#include <fmt/format.h>

#include <qz/core/json/jostream.h>

#include "core/printable.h"
#include "engine/client.h"
#include "engine/engine.h"
#include "hypervisor/hypervisor_core.h"
#include "log/forwarders.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

/// The reporter whose stranger's message this thread is handling; null when none.
thread_local const ErrorReporter* strangerTurnOf = nullptr;

}  // namespace

ErrorReporter::StrangerTurn::StrangerTurn(const ErrorReporter& reporter, const Client& sender)
    : previous_(strangerTurnOf) {
  if (sender.IsWebSocket()) strangerTurnOf = &reporter;
}

ErrorReporter::StrangerTurn::~StrangerTurn() { strangerTurnOf = previous_; }

void ErrorReporter::PublishError(const std::string& text, LogEvent event) {
  if (InStrangerTurn()) return ReportStranger(text, event);
  event(text);
  PublishErrorUnlogged(text);
}

void ErrorReporter::PublishErrorUnlogged(const std::string& text) {
  if (InStrangerTurn()) return ReportStranger(text, nullptr);
  context_.PublishError(text);
  if (engine_.IsEngineThread()) {
    history_.Add(text);
  } else {
    engine_.PostText(makeMessage("publishError").Add("message", text).ToMessage());
  }
}

void ErrorReporter::PublishStrangerError(const std::string& text) { ReportStranger(text, &Log::qzError); }

void ErrorReporter::ReportHeldBack() {
  uint64_t heldBack = 0;
  {
    const std::lock_guard lock(strangersMutex_);
    heldBack = strangersThrottle_.TakeHeldBack(Clock::now());
  }
  if (heldBack == 0) return;
  WriteStrangerReport(
      fmt::format("The hypervisor did not report {} more failures that WebSocket peers caused, as it reports "
                  "at most {} a second",
                  heldBack, StrangerBounds::kReportsPerPeriod),
      &Log::qzError);
}

std::string ErrorReporter::QuoteStranger(std::string_view text) {
  return printableExcerpt(text, StrangerBounds::kQuotedBytes);
}

bool ErrorReporter::InStrangerTurn() const { return strangerTurnOf == this; }

void ErrorReporter::ReportStranger(const std::string& text, LogEvent event) {
  ReportHeldBack();
  bool admitted = false;
  {
    const std::lock_guard lock(strangersMutex_);
    admitted = strangersThrottle_.Admit(Clock::now());
  }
  if (admitted) WriteStrangerReport(text, event);
}

/// Off the compute thread, which owns the history, the report reaches it through a posted message.
void ErrorReporter::WriteStrangerReport(const std::string& text, LogEvent event) {
  const std::string line = printableExcerpt(text, StrangerBounds::kHistoryStrangerTextBytes);
  if (event) event(line);
  context_.PublishError(line);
  if (engine_.IsEngineThread()) {
    history_.AddFromStranger(text);
  } else {
    engine_.PostText(makeMessage("publishError").Add("message", line).ToMessage());
  }
}

}  // namespace QZ
