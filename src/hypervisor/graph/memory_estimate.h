#pragma once

#include <cstdint>

namespace QZ {

/// What a node is expected to use; 0 where nothing is known.
struct MemoryEstimate {
  uint32_t memoryInMB = 0;
  uint32_t gpuMemoryInMB = 0;

  bool Any() const { return memoryInMB != 0 || gpuMemoryInMB != 0; }

  /// Takes each figure that is missing here from `fallback`.
  MemoryEstimate Or(MemoryEstimate fallback) const {
    return {memoryInMB != 0 ? memoryInMB : fallback.memoryInMB,
            gpuMemoryInMB != 0 ? gpuMemoryInMB : fallback.gpuMemoryInMB};
  }

  bool operator==(const MemoryEstimate&) const = default;
};

}  // namespace QZ
