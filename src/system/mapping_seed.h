#pragma once

#include <cstdint>

namespace QZ {

namespace Platform {
class SharedMemory;
}

/// Names the reserved `memory` under the first free seed that follows `seed`, and gives that seed, or 0 when
/// naming fails for another reason than a name that is taken. It passes over 0, which asks for a seed, and
/// all ones, which marks a free slot in a heap's table.
uint32_t publishUnderFreeSeed(Platform::SharedMemory& memory, uint32_t contextId, uint32_t seed);

}  // namespace QZ
