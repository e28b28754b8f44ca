#include "system/heap_segment.h"

#include <algorithm>
#include <bit>

namespace QZ {
namespace {

constexpr uint32_t kRanges = 24;
constexpr uint32_t kStepBits = 5;
constexpr uint32_t kSteps = 1 << kStepBits;
/// Range 0 holds all sizes below this, in equal steps.
constexpr uint32_t kSmallSize = 128;

constexpr uint32_t kAlignment = 8;
constexpr uint32_t kHeaderSize = 8;
constexpr uint32_t kMinBlockSize = 8;
constexpr uint32_t kFirstBlock = 3192;
/// What a segment's size loses before the largest block, and before its first block, is worked out.
constexpr uint32_t kLargestBlockOverhead = 3208;
constexpr uint32_t kFirstBlockOverhead = 3216;

constexpr uint32_t kFree = 1;
constexpr uint32_t kPreviousFree = 2;

uint32_t floorLog2(uint32_t value) { return static_cast<uint32_t>(std::bit_width(value)) - 1; }

uint32_t lowestBit(uint32_t bits) { return static_cast<uint32_t>(std::countr_zero(bits)); }

/// The distance between the block sizes that can be carved near `size`.
uint32_t granuleOf(uint32_t size) { return std::max(std::bit_floor(size) >> kStepBits, kAlignment); }

/// The least size of a class, so that any block filed in that class or above is large enough.
uint32_t roundUpToClass(uint32_t size) {
  const uint32_t granule = granuleOf(size);
  return std::max((size + granule - 1) / granule * granule, kMinBlockSize);
}

uint32_t roundDownToClass(uint32_t size) { return size / granuleOf(size) * granuleOf(size); }

}  // namespace

/// The start of a segment. Blocks follow it back to back, up to a header of size 0 that is never free.
struct HeapSegment::Control {
  uint32_t occupiedRanges;
  uint32_t occupiedSteps[kRanges];
  uint32_t firstFree[kRanges][kSteps];
  uint32_t reserved;
  uint64_t usedBytes;
  uint64_t peakBytes;
};

struct HeapSegment::Block {
  /// The block just before this one. Merging needs it only for a free one, but it is always kept: it is what
  /// tells a real block from bytes that look like one.
  uint32_t before;
  uint32_t sizeAndFlags;
  // The data starts here. A free block keeps its place in its list there.
  uint32_t previousFree;
  uint32_t nextFree;

  uint32_t Size() const { return sizeAndFlags & ~(kFree | kPreviousFree); }
  bool Has(uint32_t flag) const { return (sizeAndFlags & flag) != 0; }
};

HeapSegment::SizeClass HeapSegment::ClassOf(uint32_t blockSize) {
  if (blockSize < kSmallSize) return {0, blockSize / (kSmallSize / kSteps)};
  const uint32_t log = floorLog2(blockSize);
  return {log - floorLog2(kSmallSize) + 1, (blockSize >> (log - kStepBits)) - kSteps};
}

uint32_t HeapSegment::LargestBlock(uint32_t segmentSize) {
  if (segmentSize < kFirstBlockOverhead + kMinBlockSize) return 0;
  // The first figure alone would, for a few segment sizes, promise more than the first block has.
  return std::min(roundDownToClass(segmentSize - kLargestBlockOverhead),
                  roundDownToClass(segmentSize - kFirstBlockOverhead));
}

void HeapSegment::Initialize() {
  static_assert(sizeof(Control) == kFirstBlock);
  File(kFirstBlock, (size_ - kFirstBlockOverhead) / kAlignment * kAlignment);
}

std::optional<uint32_t> HeapSegment::Allocate(uint32_t size) {
  size = roundUpToClass(size);
  const uint32_t block = FindFree(ClassOf(size));
  if (block == 0) return std::nullopt;
  Unfile(block);

  // The block before a free one is never free, so no flag remains.
  const uint32_t remainder = At(block).Size() - size;
  if (remainder < kHeaderSize + kMinBlockSize) {
    size += remainder;
    At(block).sizeAndFlags = size;
    At(After(block)).sizeAndFlags &= ~kPreviousFree;
  } else {
    At(block).sizeAndFlags = size;
    At(After(block)).before = block;
    File(After(block), remainder - kHeaderSize);
  }

  Control& control = GetControl();
  control.usedBytes += size + kHeaderSize;
  control.peakBytes = std::max(control.peakBytes, control.usedBytes);
  return block + kHeaderSize;
}

void HeapSegment::Free(uint32_t offset) {
  uint32_t block = offset - kHeaderSize;
  uint32_t size = At(block).Size();
  GetControl().usedBytes -= size + kHeaderSize;
  At(block).sizeAndFlags |= kFree;  // Also for a header that is merged away, in case somebody still names it.

  if (const uint32_t next = After(block); At(next).Has(kFree)) {
    Unfile(next);
    size += kHeaderSize + At(next).Size();
  }
  if (At(block).Has(kPreviousFree)) {
    block = At(block).before;
    Unfile(block);
    size += kHeaderSize + At(block).Size();
  }
  File(block, size);
}

std::optional<uint32_t> HeapSegment::AllocatedSize(uint32_t offset) const {
  if (offset % kAlignment != 0 || offset < kFirstBlock + kHeaderSize) return std::nullopt;
  if (uint64_t{offset} + kMinBlockSize > size_) return std::nullopt;

  const uint32_t block = offset - kHeaderSize;
  const uint32_t size = At(block).Size();
  if (At(block).Has(kFree) || size < kMinBlockSize || size % kAlignment != 0) return std::nullopt;
  if (uint64_t{offset} + size + sizeof(Block) > size_ || At(offset + size).before != block)
    return std::nullopt;
  return size;
}

uint64_t HeapSegment::GetUsedBytes() const { return GetControl().usedBytes; }

HeapSegment::Control& HeapSegment::GetControl() const { return *reinterpret_cast<Control*>(memory_); }

HeapSegment::Block& HeapSegment::At(uint32_t block) const {
  return *reinterpret_cast<Block*>(memory_ + block);
}

uint32_t HeapSegment::After(uint32_t block) const { return block + kHeaderSize + At(block).Size(); }

/// The first block of the lowest class from `smallest` on that has one, else 0.
uint32_t HeapSegment::FindFree(SizeClass smallest) const {
  const Control& control = GetControl();
  uint32_t range = smallest.range;
  uint32_t steps = control.occupiedSteps[range] & (~0U << smallest.step);
  if (steps == 0) {
    const uint32_t ranges = control.occupiedRanges & (~0U << (range + 1));
    if (ranges == 0) return 0;
    range = lowestBit(ranges);
    steps = control.occupiedSteps[range];
  }
  return control.firstFree[range][lowestBit(steps)];
}

/// Makes `block` a free block of `size` bytes at the head of its list, and tells the block after it.
void HeapSegment::File(uint32_t block, uint32_t size) {
  Control& control = GetControl();
  const auto [range, step] = ClassOf(size);
  uint32_t& head = control.firstFree[range][step];

  Block& filed = At(block);
  filed.sizeAndFlags = size | kFree;
  filed.previousFree = 0;
  filed.nextFree = head;
  if (head != 0) At(head).previousFree = block;
  head = block;
  control.occupiedSteps[range] |= 1U << step;
  control.occupiedRanges |= 1U << range;

  Block& next = At(After(block));
  next.before = block;
  next.sizeAndFlags |= kPreviousFree;
}

void HeapSegment::Unfile(uint32_t block) {
  Control& control = GetControl();
  Block& taken = At(block);
  const auto [range, step] = ClassOf(taken.Size());
  uint32_t& head = control.firstFree[range][step];

  if (taken.nextFree != 0) At(taken.nextFree).previousFree = taken.previousFree;
  (taken.previousFree != 0 ? At(taken.previousFree).nextFree : head) = taken.nextFree;
  taken.previousFree = taken.nextFree = 0;

  if (head == 0) control.occupiedSteps[range] &= ~(1U << step);
  if (control.occupiedSteps[range] == 0) control.occupiedRanges &= ~(1U << range);
}

}  // namespace QZ
