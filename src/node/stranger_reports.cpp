#include "node/stranger_reports.h"

#include <fmt/format.h>

#include <utility>

#include "node/delayed_callbacks.h"
#include "node/error_publisher.h"

namespace QZ {
namespace {

constexpr std::chrono::seconds kPeriod{1};

}  // namespace

StrangerReports::~StrangerReports() {
  if (teller_ != 0) callbacks_.ClearDelayedCallback(teller_);
}

void StrangerReports::Publish(std::string_view text) {
  const Clock::time_point now = Clock::now();
  if (Admit(now)) return errors_.PublishError(text);
  ++heldBack_;
  ScheduleHeldBack(now);
}

bool StrangerReports::Admit(Clock::time_point now) {
  if (now - secondStart_ >= kPeriod) {
    if (heldBack_ != 0) TellHeldBack();
    secondStart_ = now;
    reportedThisSecond_ = 0;
  }
  if (reportedThisSecond_ >= kPerSecond) return false;
  ++reportedThisSecond_;
  return true;
}

void StrangerReports::ScheduleHeldBack(Clock::time_point now) {
  if (teller_ != 0) return;
  const std::chrono::duration<double> rest = secondStart_ + kPeriod - now;
  teller_ = callbacks_.ScheduleCallback(
      [this] {
        teller_ = 0;
        TellHeldBack();
      },
      rest.count());
}

void StrangerReports::TellHeldBack() {
  if (heldBack_ == 0) return;
  if (teller_ != 0) callbacks_.ClearDelayedCallback(std::exchange(teller_, 0));
  errors_.PublishError(fmt::format(
      "did not report {} more failures that peers caused before their Authentication, as it reports at "
      "most {} a second",
      std::exchange(heldBack_, 0), kPerSecond));
}

}  // namespace QZ
