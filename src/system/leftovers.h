#pragma once

namespace QZ {

/// Removes what crashed processes left on the machine: mappings that nobody holds, and the empty control
/// groups of processes that are gone. Safe while others create and use theirs. A hypervisor calls it as it
/// starts.
void sweepLeftovers();

}  // namespace QZ
