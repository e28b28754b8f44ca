#pragma once

#include <cstdint>
#include <memory>

#include <qz/core/export.h>

namespace QZ {

class SignalState;

/// A counting signal with a value, with which a thread waits for the end of requests. Each `Signal` lets one
/// wait through. Share it through a `std::shared_ptr`: it must stay alive for the whole of `Signal`, which
/// may return after the waiter has.
class QZ_API SignalerData {
 public:
  SignalerData();
  SignalerData(const SignalerData&) = delete;
  SignalerData& operator=(const SignalerData&) = delete;
  ~SignalerData();

  void Signal(std::int32_t value);
  void Wait();
  /// False when the time passed without a signal.
  bool TimedWait(std::int32_t milliseconds);
  /// The value last signalled; 0 before that.
  std::int32_t GetValue() const;

 private:
  friend class SignalState;

  std::unique_ptr<SignalState> state_;
};

}  // namespace QZ
