#pragma once

#include <cstdint>
#include <span>

namespace JSON {
class JOStream;
}

namespace QZ {

struct GridPeer;

/// Adds the figures that the elastic-scalability program is fed: one entry in each list for every hypervisor
/// of our group that answers and is not frozen. `peers` begins with this hypervisor.
///
/// A machine without nodes may be removed as long as the group has more than `vmInitialCount`; unless
/// `anyVmMayScaleIn`, that never goes for our own machine or for number 0.
void writeLoadReport(std::span<const GridPeer> peers, int32_t vmInitialCount, bool anyVmMayScaleIn,
                     JSON::JOStream& out);

}  // namespace QZ
