#pragma once

#include <cstdint>
#include <memory>

#include <qz/core/result_code.h>

#include "system/shared_memory_heap.h"

namespace QZ {

class BinaryReader;
class BinaryWriter;

/// One reference to a block of a SharedMemoryHeap. The block lives while any process has a reference, so
/// whoever writes one for a peer keeps its own until the peer has read it. A handle keeps its heap alive.
class SharedMemoryBlock {
 public:
  /// Allocates `size` bytes, in a mapping of their own when no segment could hold them. See GetData for
  /// failure.
  SharedMemoryBlock(std::shared_ptr<SharedMemoryHeap> heap, uint64_t size);
  SharedMemoryBlock(const SharedMemoryBlock&) = delete;
  SharedMemoryBlock& operator=(const SharedMemoryBlock&) = delete;
  ~SharedMemoryBlock();

  /// The user's bytes, 8-aligned; null when the allocation failed.
  char* GetData() const;
  uint64_t GetSize() const { return size_; }
  /// What names the block in every process: equal for two handles on one block.
  const SharedMemoryHeap::Location& GetLocation() const { return location_; }

  bool operator==(const SharedMemoryBlock& other) const { return location_ == other.location_; }

  /// Writes {u64 size, u32 segment id, i32 offset}; for a null or failed block, one u64 of all ones.
  static ResultCode Write(BinaryWriter& writer, const SharedMemoryBlock* block);
  /// Opens the block that Write named; `block` is null, with kOk, for a missing one. Gives kFail for a
  /// reference that is cut short, forged or out of date.
  static ResultCode Read(const std::shared_ptr<SharedMemoryHeap>& heap, BinaryReader& reader,
                         std::unique_ptr<SharedMemoryBlock>& block);

 private:
  SharedMemoryBlock() = default;
  bool Open(const std::shared_ptr<SharedMemoryHeap>& heap);

  std::shared_ptr<SharedMemoryHeap> heap_;  ///< Set for a block in a segment.
  FileMapping ownMapping_;                  ///< Mapped for any other.
  SharedMemoryHeap::Location location_;
  std::byte* data_ = nullptr;
  uint64_t size_ = 0;
};

}  // namespace QZ
