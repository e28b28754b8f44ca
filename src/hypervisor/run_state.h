#pragma once

#include <cstdint>

namespace QZ {

/// How far the hypervisor is from ordinary service. `StopController` writes it; the other parts read it.
struct RunState {
  /// The hypervisor serves the nodes it has and takes no new work.
  bool frozen = false;
  /// The linked hypervisors have been told of the stop; only the messages that end the engine still count.
  bool stopping = false;
  /// The flags of the last accepted stop, 0 while there was none. The run returns them.
  uint32_t stopFlags = 0;
  /// Names the wait area of whoever ordered the stop. While it is not 0, no node is accepted or launched.
  uint32_t stopSeed = 0;
};

}  // namespace QZ
