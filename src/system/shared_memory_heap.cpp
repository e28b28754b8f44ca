/*
 * Manages memory that several processes map, by way of a shared table: a lock word, the segment
 * size, then the ids of the segments up to the first 0. Allocate tries the segment used last, then
 * the others, then makes a new one; HeapSegment places the blocks inside. Each process keeps its
 * own map of the segments it has opened, which OpenSegment fills on demand. The private helpers
 * that touch slots or segments expect their caller to hold the lock, which is not recursive.
 * DropReference works without it, and whoever gets true from it calls Free.
 */
#include "system/shared_memory_heap.h"

#include <algorithm>
#include <thread>

#include "system/heap_segment.h"

namespace QZ {
namespace {

// The table is an array of 32-bit words. Its last word always stays 0.
constexpr size_t kLockWord = 0;
constexpr size_t kSegmentSizeWord = 1;
constexpr size_t kFirstSlotWord = 2;
// 12 bytes: the two header words and the closing 0, with no room for a segment yet. A table of 16
// bytes has one slot.
constexpr uint64_t kMinTableSize = (kFirstSlotWord + 1) * sizeof(uint32_t);

constexpr uint32_t kEndOfSlots = 0;
// Differs from kEndOfSlots because searches stop at the first 0: in the slots {5, 7, 0}, clearing
// 5 to 0 would hide 7.
constexpr uint32_t kVacatedSlot = UINT32_MAX;

uint32_t* wordsOf(const FileMapping& table) { return static_cast<uint32_t*>(table.GetBuffer()); }

bool holdsSegment(uint32_t slot) { return slot != kEndOfSlots && slot != kVacatedSlot; }

/// False when the count has reached 0: the block is about to be freed.
bool tryAddReference(std::byte* data) {
  // A failed exchange loads the current count again, so each round checks for 0 anew. A plain
  // increment could revive a block between its last DropReference and the Free that follows.
  const std::atomic_ref<uint32_t> references = SharedMemoryHeap::ReferencesOf(data);
  uint32_t count = references.load();
  while (count != 0 && !references.compare_exchange_weak(count, count + 1)) {
  }
  return count != 0;
}

}  // namespace

// Holds the table's lock word for a scope: 0 is free, 1 is taken. The acquire on entry and the
// release on exit make the changes of one holder visible to the next, in whichever process it
// runs.
class SharedMemoryHeap::SpinLock {
 public:
  explicit SpinLock(const SharedMemoryHeap& heap) : word_(wordsOf(heap.table_)[kLockWord]) {
    while (word_.exchange(1, std::memory_order_acquire) != 0) std::this_thread::yield();
    // Only the ordering matters, so the value is dropped; it pairs with the release in
    // DropReference.
    heap.drops_.load(std::memory_order_acquire);
  }
  SpinLock(const SpinLock&) = delete;
  SpinLock& operator=(const SpinLock&) = delete;
  ~SpinLock() { word_.store(0, std::memory_order_release); }

 private:
  std::atomic_ref<uint32_t> word_;
};

std::shared_ptr<SharedMemoryHeap> SharedMemoryHeap::Create(uint32_t contextId, uint64_t segmentSize,
                                                           uint64_t tableSize) {
  FileMapping table;
  uint32_t seed = 0;
  if (tableSize < kMinTableSize || !table.Create(contextId, seed, tableSize)) return nullptr;
  // Clamped before the cast, which would otherwise cut off the upper bits of a large request. The
  // lock word and the slots are not written, so this relies on a new mapping being all zeroes.
  wordsOf(table)[kSegmentSizeWord] =
      static_cast<uint32_t>(std::min<uint64_t>(segmentSize, HeapSegment::kMaxSize));
  return std::shared_ptr<SharedMemoryHeap>(new SharedMemoryHeap(contextId, seed, std::move(table)));
}

std::shared_ptr<SharedMemoryHeap> SharedMemoryHeap::Open(uint32_t contextId, uint32_t seed) {
  FileMapping table;
  if (!table.Open(contextId, seed) || table.GetSize() < kMinTableSize) return nullptr;
  // The seed may name a mapping of another kind, whose first word we must not wait on.
  if (std::atomic_ref(wordsOf(table)[kLockWord]).load() > 1) return nullptr;
  // The size comes from the mapping, and the constructor derives the largest block from it, so it
  // must be within what Create can write.
  if (wordsOf(table)[kSegmentSizeWord] > HeapSegment::kMaxSize) return nullptr;
  return std::shared_ptr<SharedMemoryHeap>(new SharedMemoryHeap(contextId, seed, std::move(table)));
}

SharedMemoryHeap::SharedMemoryHeap(uint32_t contextId, uint32_t seed, FileMapping table)
    : contextId_(contextId),
      seed_(seed),
      table_(std::move(table)),
      segmentSize_(wordsOf(table_)[kSegmentSizeWord]),
      largestBlock_(HeapSegment::LargestBlock(segmentSize_)) {}

SharedMemoryHeap::Allocation SharedMemoryHeap::Allocate(uint64_t size) {
  // Also makes the casts to 32 bits below lossless, since largestBlock_ is itself a 32-bit value.
  if (largestBlock_ == 0 || size > largestBlock_) return {};
  const SpinLock lock(*this);
  // Most of the time the segment that served the last allocation still has room, and trying it first spares
  // a visit to each full segment before it, which touches a page of its own.
  if (FindSlot(lastSegment_)) {
    if (const Allocation allocation = AllocateIn(lastSegment_, static_cast<uint32_t>(size)); allocation.data)
      return allocation;
  }
  for (const uint32_t slot : Slots()) {
    // Slots are filled from the front, so nothing lies beyond the first one that was never used.
    if (slot == kEndOfSlots) break;
    if (slot == kVacatedSlot || slot == lastSegment_) continue;
    if (const Allocation allocation = AllocateIn(slot, static_cast<uint32_t>(size)); allocation.data)
      return allocation;
  }
  return AllocateInNewSegment(static_cast<uint32_t>(size));
}

// Gives an empty Allocation when the segment cannot be mapped or has no room, and the caller then
// moves on to the next one.
SharedMemoryHeap::Allocation SharedMemoryHeap::AllocateIn(uint32_t segmentId, uint32_t size) {
  void* memory = OpenSegment(segmentId);
  const std::optional<uint32_t> offset =
      memory ? HeapSegment(memory, segmentSize_).Allocate(size) : std::nullopt;
  if (!offset) return {};
  std::byte* data = static_cast<std::byte*>(memory) + *offset;
  ReferencesOf(data).store(1);
  lastSegment_ = segmentId;
  return {data, {segmentId, *offset}};
}

SharedMemoryHeap::Allocation SharedMemoryHeap::AllocateInNewSegment(uint32_t size) {
  const std::span<uint32_t> slots = Slots();
  // Takes the first slot that is vacated or unused: with {5, kVacatedSlot, 7, 0} it is the second,
  // which keeps the list short.
  const auto slot = std::find_if_not(slots.begin(), slots.end(), holdsSegment);
  FileMapping mapping;
  uint32_t segmentId = 0;
  if (slot == slots.end() || !mapping.Create(contextId_, segmentId, segmentSize_)) return {};

  // The id enters the table only once the segment is initialized and mapped here, so a listed
  // segment is ready for use.
  HeapSegment(mapping.GetBuffer(), segmentSize_).Initialize();
  segments_.emplace(segmentId, std::move(mapping));
  *slot = segmentId;
  return AllocateIn(segmentId, size);
}

void SharedMemoryHeap::Free(Location location) {
  FileMapping emptied;  // Unmapped after the lock is released, so that nobody spins meanwhile.
  const SpinLock lock(*this);
  const auto open = segments_.find(location.segmentId);
  if (open == segments_.end()) return;
  HeapSegment segment(open->second.GetBuffer(), segmentSize_);
  // Ignores an offset at which no block is allocated, so that the segment's bookkeeping stays
  // intact.
  if (!segment.AllocatedSize(location.offset)) return;

  segment.Free(location.offset);
  if (segment.GetUsedBytes() != 0) return;
  // Other processes may still have the segment mapped; they find it empty in ReleaseEmptySegments.
  if (uint32_t* slot = FindSlot(location.segmentId)) *slot = kVacatedSlot;
  emptied = std::move(segments_.extract(open).mapped());
}

bool SharedMemoryHeap::DropReference(std::byte* data) {
  // fetch_sub gives the count before the subtraction, so 1 means that none is left.
  const bool wasLast = ReferencesOf(data).fetch_sub(1) == 1;
  // After the count, which is the last touch of the block that the lock's next holder must see.
  drops_.fetch_add(1, std::memory_order_release);
  return wasLast;
}

// The lock keeps the block from being freed between the checks and the new reference. The count
// may still fall to 0 meanwhile, as DropReference takes no lock, and tryAddReference then refuses.
std::byte* SharedMemoryHeap::OpenBlock(Location location, uint64_t size, bool addReference) {
  const SpinLock lock(*this);
  // The id must be in the table before anything is mapped, or a peer could make us open a mapping
  // that is no segment of this heap.
  void* memory = FindSlot(location.segmentId) ? OpenSegment(location.segmentId) : nullptr;
  if (!memory) return nullptr;
  const std::optional<uint32_t> blockSize = HeapSegment(memory, segmentSize_).AllocatedSize(location.offset);
  if (!blockSize || size > *blockSize) return nullptr;

  std::byte* data = static_cast<std::byte*>(memory) + location.offset;
  return !addReference || tryAddReference(data) ? data : nullptr;
}

void SharedMemoryHeap::ReleaseEmptySegments() {
  const SpinLock lock(*this);
  std::erase_if(segments_, [this](const auto& open) {
    return HeapSegment(open.second.GetBuffer(), segmentSize_).GetUsedBytes() == 0;
  });
}

bool SharedMemoryHeap::OwnsMapping(uint32_t seed) {
  const SpinLock lock(*this);
  return seed == seed_ || FindSlot(seed) != nullptr;
}

std::span<uint32_t> SharedMemoryHeap::Slots() const {
  // Leaves out the two header words and the last word: a table of 4096 bytes has 1024 words and
  // thus 1021 slots.
  return {wordsOf(table_) + kFirstSlotWord, table_.GetSize() / sizeof(uint32_t) - kFirstSlotWord - 1};
}

uint32_t* SharedMemoryHeap::FindSlot(uint32_t segmentId) const {
  // Both markers could match a slot that holds no segment, so they are turned away before the
  // search.
  if (!holdsSegment(segmentId)) return nullptr;
  for (uint32_t& slot : Slots()) {
    if (slot == segmentId) return &slot;
    if (slot == kEndOfSlots) break;
  }
  return nullptr;
}

void* SharedMemoryHeap::OpenSegment(uint32_t segmentId) {
  if (const auto open = segments_.find(segmentId); open != segments_.end()) return open->second.GetBuffer();
  FileMapping mapping;
  // HeapSegment works on segmentSize_ bytes, so a shorter mapping would be overrun.
  if (largestBlock_ == 0 || !mapping.Open(contextId_, segmentId) || mapping.GetSize() != segmentSize_)
    return nullptr;
  return segments_.emplace(segmentId, std::move(mapping)).first->second.GetBuffer();
}

}  // namespace QZ
