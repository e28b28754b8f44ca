#include "system/leftovers.h"

#include "platform/control_group.h"
#include "platform/shared_memory.h"

namespace QZ {

void sweepLeftovers() {
  Platform::SharedMemory::SweepAbandoned();
  Platform::ControlGroup::SweepAbandoned();
}

}  // namespace QZ
