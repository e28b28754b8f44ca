/*
 * Hands out references to shared blocks that sit either in a segment of the heap or in a mapping
 * of their own. The public constructor makes a block, Write names it by size, segment id and
 * offset, and Read rebuilds a handle from those through Open. A reserved offset tells the two
 * kinds apart on the wire, and a set heap_ does so for the destructor.
 */
#include "system/shared_memory_block.h"

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>

namespace QZ {
namespace {

constexpr uint64_t kPrefix = SharedMemoryHeap::kBlockPrefix;
// Keeps size + kPrefix from wrapping: with a prefix of 8, a size of UINT64_MAX - 7 would come out
// as 0 bytes. It also keeps kMissingBlock from being the size of a real block.
constexpr uint64_t kMaxSize = UINT64_MAX - kPrefix;
constexpr uint64_t kMissingBlock = UINT64_MAX;
// Cannot clash with an offset inside a segment, since segments end at 1 GiB.
constexpr uint32_t kOwnMappingOffset = UINT32_MAX;

}  // namespace

SharedMemoryBlock::SharedMemoryBlock(std::shared_ptr<SharedMemoryHeap> heap, uint64_t size) : size_(size) {
  if (!heap || size > kMaxSize) return;
  if (size + kPrefix > heap->GetLargestBlock()) {
    location_.offset = kOwnMappingOffset;
    data_ = static_cast<std::byte*>(
        ownMapping_.Create(heap->GetContextId(), location_.segmentId, size + kPrefix));
    if (data_) SharedMemoryHeap::ReferencesOf(data_).store(1);
  } else if (const SharedMemoryHeap::Allocation allocation = heap->Allocate(size + kPrefix);
             allocation.data) {
    data_ = allocation.data;
    location_ = allocation.location;
    heap_ = std::move(heap);
  }
}

SharedMemoryBlock::~SharedMemoryBlock() {
  // heap_ is set only together with a counted reference, so a failed block or one in its own
  // mapping skips this.
  if (heap_ && heap_->DropReference(data_)) heap_->Free(location_);
}

char* SharedMemoryBlock::GetData() const {
  return data_ ? reinterpret_cast<char*>(data_ + kPrefix) : nullptr;
}

ResultCode SharedMemoryBlock::Write(BinaryWriter& writer, const SharedMemoryBlock* block) {
  if (!block || !block->data_) return writer.WriteUint64(kMissingBlock);
  const bool written = succeeded(writer.WriteUint64(block->size_)) &&
                       succeeded(writer.WriteUint32(block->location_.segmentId)) &&
                       succeeded(writer.WriteUint32(block->location_.offset));
  return written ? kOk : kFail;
}

ResultCode SharedMemoryBlock::Read(const std::shared_ptr<SharedMemoryHeap>& heap, BinaryReader& reader,
                                   std::unique_ptr<SharedMemoryBlock>& block) {
  block.reset();
  std::unique_ptr<SharedMemoryBlock> named(new SharedMemoryBlock);
  if (failed(reader.ReadUint64(named->size_))) return kFail;
  // Nothing follows the marker, so reading on would eat the next value of the message.
  if (named->size_ == kMissingBlock) return kOk;
  if (failed(reader.ReadUint32(named->location_.segmentId)) ||
      failed(reader.ReadUint32(named->location_.offset)) || !named->Open(heap)) {
    return kFail;
  }
  block = std::move(named);
  return kOk;
}

bool SharedMemoryBlock::Open(const std::shared_ptr<SharedMemoryHeap>& heap) {
  if (!heap || location_.segmentId == 0 || size_ > kMaxSize) return false;
  if (location_.offset != kOwnMappingOffset) {
    // Takes a reference, which the destructor drops because heap_ is set next.
    data_ = heap->OpenBlock(location_, size_ + kPrefix, true);
    if (data_) heap_ = heap;
  } else if (!heap->OwnsMapping(location_.segmentId) &&
             ownMapping_.Open(heap->GetContextId(), location_.segmentId) &&
             size_ + kPrefix <= ownMapping_.GetSize()) {
    data_ = static_cast<std::byte*>(ownMapping_.GetBuffer());
  }
  return data_ != nullptr;
}

}  // namespace QZ
