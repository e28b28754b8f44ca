#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "transport/stranger_bounds.h"

namespace QZ {

class DelayedCallbacks;
class ErrorPublisher;

/// Lets through at most `StrangerBounds::kReportsPerPeriod` reports of strangers' doing in each period, and
/// counts those that it holds back, so that its owner tells them as one line once the period is over.
/// Strangers may send much faster than anyone reads. Not thread-safe: its owner serialises every use.
class ReportThrottle {
 public:
  using Clock = std::chrono::steady_clock;

  /// Starts a new period when the last one is over; true when a report fits in it, else counts it as held
  /// back.
  bool Admit(Clock::time_point now);
  /// How many reports were held back in a period that is over, and starts counting afresh; 0 while the
  /// period lasts.
  std::uint64_t TakeHeldBack(Clock::time_point now);
  /// The same whether the period is over or not.
  std::uint64_t TakeHeldBack();
  /// When the present period ends.
  Clock::time_point GetPeriodEnd() const { return periodStart_ + StrangerBounds::kReportPeriod; }

 private:
  Clock::time_point periodStart_{};
  std::uint32_t admitted_ = 0;
  std::uint64_t heldBack_ = 0;
};

/// What peers that have not logged in make a guarded node report to its hypervisor: each report takes a
/// place in the hypervisor's error history, so they pass a `ReportThrottle`, and those held back are told as
/// one line once the second is over, even if no stranger speaks again. Compute thread only.
class StrangerReports {
 public:
  StrangerReports(const ErrorPublisher& errors, DelayedCallbacks& callbacks)
      : errors_(errors), callbacks_(callbacks) {}
  ~StrangerReports();
  StrangerReports(const StrangerReports&) = delete;
  StrangerReports& operator=(const StrangerReports&) = delete;

  /// Reports `text`, which must already quote the stranger briefly, when the second has room for it.
  void Publish(std::string_view text);

 private:
  using Clock = ReportThrottle::Clock;

  /// Has the count of those held back told once the second is over.
  void ScheduleHeldBack(Clock::time_point now);
  void TellHeldBack(std::uint64_t heldBack);

  const ErrorPublisher& errors_;
  DelayedCallbacks& callbacks_;
  ReportThrottle throttle_;
  /// The callback that tells those held back, 0 when none waits.
  std::uint64_t teller_ = 0;
};

}  // namespace QZ
