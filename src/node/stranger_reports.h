#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace QZ {

class DelayedCallbacks;
class ErrorPublisher;

/// What peers that have not logged in make a guarded node report to its hypervisor. They may send much
/// faster than anyone reads, and each report takes a place in the hypervisor's error history: at most
/// `kPerSecond` are written each second, and those held back are told as one line once the second is over.
/// Compute thread only.
class StrangerReports {
 public:
  static constexpr std::uint32_t kPerSecond = 20;

  StrangerReports(const ErrorPublisher& errors, DelayedCallbacks& callbacks)
      : errors_(errors), callbacks_(callbacks) {}
  ~StrangerReports();
  StrangerReports(const StrangerReports&) = delete;
  StrangerReports& operator=(const StrangerReports&) = delete;

  /// Reports `text`, which must already quote the stranger briefly, when the second has room for it.
  void Publish(std::string_view text);

 private:
  using Clock = std::chrono::steady_clock;

  /// Starts a new second when the last one is over; true when a report fits in it.
  bool Admit(Clock::time_point now);
  /// Has the count of those held back told once the second is over.
  void ScheduleHeldBack(Clock::time_point now);
  void TellHeldBack();

  const ErrorPublisher& errors_;
  DelayedCallbacks& callbacks_;
  Clock::time_point secondStart_{};
  std::uint32_t reportedThisSecond_ = 0;
  std::uint64_t heldBack_ = 0;
  /// The callback that tells `heldBack_`, 0 when none waits.
  std::uint64_t teller_ = 0;
};

}  // namespace QZ
