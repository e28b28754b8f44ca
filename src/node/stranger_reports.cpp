/*
 * Reports go out at once while the throttle admits them; the others are only counted. That count
 * is told by the next Publish after the period, or by a delayed callback if that comes first.
 */
#include "node/stranger_reports.h"

#include <fmt/format.h>

#include <utility>

#include "node/delayed_callbacks.h"
#include "node/error_publisher.h"

namespace QZ {

bool ReportThrottle::Admit(Clock::time_point now) {
  if (now - periodStart_ >= StrangerBounds::kReportPeriod) {
    periodStart_ = now;
    admitted_ = 0;
  }
  if (admitted_ >= StrangerBounds::kReportsPerPeriod) {
    // Outlives a change of period: only TakeHeldBack resets it.
    ++heldBack_;
    return false;
  }
  ++admitted_;
  return true;
}

std::uint64_t ReportThrottle::TakeHeldBack(Clock::time_point now) {
  if (now - periodStart_ < StrangerBounds::kReportPeriod) return 0;
  return TakeHeldBack();
}

std::uint64_t ReportThrottle::TakeHeldBack() { return std::exchange(heldBack_, 0); }

StrangerReports::~StrangerReports() {
  // The callback captures `this`.
  if (teller_ != 0) callbacks_.ClearDelayedCallback(teller_);
}

void StrangerReports::Publish(std::string_view text) {
  const Clock::time_point now = Clock::now();
  // Before Admit, which may start a new period and so make the old count look unfinished.
  TellHeldBack(throttle_.TakeHeldBack(now));
  if (throttle_.Admit(now)) return errors_.PublishError(text);
  ScheduleHeldBack(now);
}

void StrangerReports::ScheduleHeldBack(Clock::time_point now) {
  // One callback is enough, as it reads the count only when it fires.
  if (teller_ != 0) return;
  const std::chrono::duration<double> rest = throttle_.GetPeriodEnd() - now;
  teller_ = callbacks_.ScheduleCallback(
      [this] {
        // Cleared first, so that TellHeldBack does not cancel the callback that is running.
        teller_ = 0;
        TellHeldBack(throttle_.TakeHeldBack());
      },
      rest.count());
}

void StrangerReports::TellHeldBack(std::uint64_t heldBack) {
  if (heldBack == 0) return;
  if (teller_ != 0) callbacks_.ClearDelayedCallback(std::exchange(teller_, 0));
  errors_.PublishError(fmt::format(
      "did not report {} more failures that peers caused before their Authentication, as it reports at "
      "most {} a second",
      heldBack, StrangerBounds::kReportsPerPeriod));
}

}  // namespace QZ
