#pragma once

#include "platform/descriptor.h"

namespace QZ::Platform {

/// Lets any thread end another's wait in a Poller: the descriptor is readable from Signal until Drain.
class Wakeup {
 public:
  /// Throws std::system_error when the process is out of descriptors.
  Wakeup();

  int GetDescriptor() const { return event_.Get(); }

  /// Never blocks. Signals do not add up, but each costs a system call.
  void Signal();
  /// Never blocks. True when there was a signal.
  bool Drain();

 private:
  Descriptor event_;
};

}  // namespace QZ::Platform
