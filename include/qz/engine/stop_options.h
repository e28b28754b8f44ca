#pragma once

#include <cstdint>

namespace QZ {

/// How a hypervisor is asked to stop. Flags without a name here are carried along unchanged.
class StopOptions {
 public:
  static constexpr std::uint32_t kOnlyIfNoNodes = 1;    ///< Refuse while a user node is connected.
  static constexpr std::uint32_t kMaintainProcess = 2;  ///< The hypervisor's process outlives the stop.
  static constexpr std::uint32_t kWaitProcesses = 4;    ///< Wait for the launched processes to end.
  static constexpr std::uint32_t kDelayed = 16;         ///< Wait for user nodes to leave, up to the time-out.

  constexpr explicit StopOptions(std::uint32_t flags = 0) : flags_(flags) {}

  constexpr bool OnlyIfNoNodes() const { return (flags_ & kOnlyIfNoNodes) != 0; }
  constexpr bool WaitProcesses() const { return (flags_ & kWaitProcesses) != 0; }
  constexpr bool Delayed() const { return (flags_ & kDelayed) != 0; }

  constexpr std::uint32_t GetFlags() const { return flags_; }
  constexpr void SetFlags(std::uint32_t flags) { flags_ = flags; }

  /// In seconds; 0 at construction.
  constexpr std::uint32_t Timeout() const { return timeout_; }
  constexpr void SetTimeout(std::uint32_t seconds) { timeout_ = seconds; }

 private:
  std::uint32_t flags_;
  std::uint32_t timeout_ = 0;
};

}  // namespace QZ
