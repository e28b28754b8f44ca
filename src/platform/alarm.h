#pragma once

#include <chrono>

#include "platform/descriptor.h"

namespace QZ::Platform {

/// Ends a wait in a Poller later: the descriptor is readable from the moment set by `Ring` until `Drain`.
class Alarm {
 public:
  /// Throws std::system_error when the process is out of descriptors.
  Alarm();

  int GetDescriptor() const { return timer_.Get(); }

  /// Rings after `delay`, in place of any earlier setting. Costs a system call.
  void Ring(std::chrono::nanoseconds delay);
  /// Never blocks. True when it had rung.
  bool Drain();

 private:
  Descriptor timer_;
};

}  // namespace QZ::Platform
