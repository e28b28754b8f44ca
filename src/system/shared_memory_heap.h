#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>

#include <qz/system/file_mapping.h>

namespace QZ {

/// An allocator whose memory several processes map at once. One creates the heap and the others open it by
/// its seed. Memory comes from segments of equal size, made on demand and given up when empty; a table lists
/// them. Thread-safe, through one spin lock that all the processes share: one that dies holding it blocks the
/// others.
///
/// Most callers want SharedMemoryBlock rather than the raw operations here.
class SharedMemoryHeap {
 public:
  /// Names a block in every process.
  struct Location {
    uint32_t segmentId = 0;
    uint32_t offset = 0;

    bool operator==(const Location&) const = default;
  };

  struct Allocation {
    std::byte* data = nullptr;  ///< Null on failure.
    Location location;
  };

  /// A block begins with its reference count; the user's bytes follow after this many.
  static constexpr uint64_t kBlockPrefix = 8;
  static std::atomic_ref<uint32_t> ReferencesOf(std::byte* data) {
    return std::atomic_ref(*reinterpret_cast<uint32_t*>(data));
  }

  /// `contextId` is the hypervisor's port. Segments are at most 1 GiB. Null on failure.
  static std::shared_ptr<SharedMemoryHeap> Create(uint32_t contextId, uint64_t segmentSize,
                                                  uint64_t tableSize);
  static std::shared_ptr<SharedMemoryHeap> Open(uint32_t contextId, uint32_t seed);

  uint32_t GetSeed() const { return seed_; }
  uint32_t GetContextId() const { return contextId_; }
  /// The most that Allocate can give, prefix included.
  uint64_t GetLargestBlock() const { return largestBlock_; }

  /// A block of `size` bytes, prefix included, whose reference count is 1.
  Allocation Allocate(uint64_t size);
  /// Does nothing unless this process has the segment open and a block is allocated there.
  void Free(Location location);
  /// Drops one reference to the block whose data that is; true for the last, whose holder then frees it.
  /// Takes no lock.
  bool DropReference(std::byte* data);
  /// The data of the allocated block at `location`, if it holds at least `size` bytes; otherwise null. Both
  /// may come from a peer that is not trusted.
  std::byte* OpenBlock(Location location, uint64_t size, bool addReference);
  /// Unmaps the segments that other processes have emptied.
  void ReleaseEmptySegments();

  /// True for the seed of the table or of one of its segments.
  bool OwnsMapping(uint32_t seed);

 private:
  class SpinLock;

  SharedMemoryHeap(uint32_t contextId, uint32_t seed, FileMapping table);

  std::span<uint32_t> Slots() const;
  uint32_t* FindSlot(uint32_t segmentId) const;
  void* OpenSegment(uint32_t segmentId);
  Allocation AllocateIn(uint32_t segmentId, uint32_t size);
  Allocation AllocateInNewSegment(uint32_t size);

  uint32_t contextId_;
  uint32_t seed_;
  FileMapping table_;
  uint32_t segmentSize_;
  uint32_t largestBlock_;
  std::map<uint32_t, FileMapping> segments_;
  /// The segment of our latest allocation, which the next one tries first; it may have been given up since.
  uint32_t lastSegment_ = 0;
  /// Released by each DropReference and acquired with the lock. A block's count already orders its last use
  /// before its reuse, but by way of whichever process frees it; this repeats that order within our own
  /// process, where race detectors look for it.
  std::atomic<uint32_t> drops_ = 0;
};

}  // namespace QZ
