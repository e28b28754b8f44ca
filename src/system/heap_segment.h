#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace QZ {

/// A two-level segregated-fit allocator over one range of memory: constant time, and all of its state inside
/// that range, as offsets, so that every process may map it elsewhere. This object is only a view. The caller
/// serialises access.
class HeapSegment {
 public:
  /// Which free list holds blocks of a size: a power-of-two range, and one of its 32 steps.
  struct SizeClass {
    uint32_t range;
    uint32_t step;

    bool operator==(const SizeClass&) const = default;
  };

  static constexpr uint32_t kMaxSize = 1 << 30;

  static SizeClass ClassOf(uint32_t blockSize);
  /// The most that an empty segment can allocate; 0 when it is too small for anything.
  static uint32_t LargestBlock(uint32_t segmentSize);

  HeapSegment(void* memory, uint32_t size) : memory_(static_cast<std::byte*>(memory)), size_(size) {}

  /// Makes zeroed memory an empty segment. LargestBlock must be above 0 for its size.
  void Initialize();

  /// The offset of `size` 8-aligned bytes, which are at most LargestBlock; nothing when there is no room.
  std::optional<uint32_t> Allocate(uint32_t size);
  /// `offset` must be an allocated block's.
  void Free(uint32_t offset);

  /// The size of the allocated block whose data is at `offset`; nothing for any other number.
  std::optional<uint32_t> AllocatedSize(uint32_t offset) const;
  /// Headers included.
  uint64_t GetUsedBytes() const;

 private:
  struct Control;
  struct Block;

  Control& GetControl() const;
  Block& At(uint32_t block) const;
  uint32_t After(uint32_t block) const;
  uint32_t FindFree(SizeClass smallest) const;
  void File(uint32_t block, uint32_t size);
  void Unfile(uint32_t block);

  std::byte* memory_;
  uint32_t size_;
};

}  // namespace QZ
