#include "hypervisor/error_reporter.h"

#include <fmt/format.h>

#include <qz/core/json/jostream.h>

#include "core/printable.h"
#include "engine/engine.h"
#include "hypervisor/hypervisor_core.h"
#include "log/forwarders.h"
#include "node/context_impl.h"

namespace QZ {
namespace {

constexpr std::chrono::seconds kStrangerReportPeriod{1};

}  // namespace

void ErrorReporter::PublishError(const std::string& text) {
  Log::qzError(text);
  PublishErrorUnlogged(text);
}

void ErrorReporter::PublishErrorUnlogged(const std::string& text) {
  context_.PublishError(text);
  if (engine_.IsEngineThread()) {
    history_.Add(text);
  } else {
    engine_.PostText(makeMessage("publishError").Add("message", text).ToMessage());
  }
}

void ErrorReporter::ReportStranger(const std::string& text) {
  ReportHeldBack();
  if (!AdmitStranger(Clock::now())) {
    ++heldBack_;
    return;
  }
  WriteStrangerReport(text);
}

void ErrorReporter::ReportHeldBack() {
  if (heldBack_ == 0 || Clock::now() - secondStart_ < kStrangerReportPeriod) return;
  WriteStrangerReport(
      fmt::format("The hypervisor did not report {} more messages of WebSocket peers that it refused, "
                  "as it reports at most {} a second",
                  std::exchange(heldBack_, 0), kStrangerReportsPerSecond));
}

void ErrorReporter::WriteStrangerReport(const std::string& text) {
  Log::qzError(text);
  context_.PublishError(text);
  history_.AddFromStranger(text);
}

std::string ErrorReporter::QuoteStranger(std::string_view text) {
  return printableExcerpt(text, kMaxQuotedBytes);
}

bool ErrorReporter::AdmitStranger(Clock::time_point now) {
  if (now - secondStart_ >= kStrangerReportPeriod) {
    secondStart_ = now;
    reportedThisSecond_ = 0;
  }
  if (reportedThisSecond_ >= kStrangerReportsPerSecond) return false;
  ++reportedThisSecond_;
  return true;
}

}  // namespace QZ
