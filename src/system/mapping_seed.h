#pragma once

#include <cstdint>

namespace QZ {

namespace Platform {
class SharedMemory;
}

/// Creates `memory` under the first free seed that follows `seed`, and gives the last one that it tried. Only
/// a name that is taken makes it go on. It passes over 0, which asks for a seed, and all ones, which marks a
/// free slot in a heap's table.
uint32_t createUnderFreeSeed(Platform::SharedMemory& memory, uint32_t contextId, uint32_t seed,
                             uint64_t size);

}  // namespace QZ
