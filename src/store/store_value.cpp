#include "store/store_value.h"

#include <atomic>
#include <cstring>

#include "store/master_table.h"
#include "system/shared_memory_block.h"

namespace QZ {
namespace {

/// A stamp that one process writes while others read it. It is too wide for one atomic access, so it passes
/// through another counter whenever both halves change, and a reader never sees half of each.
struct SharedStamp {
  VersionStamp Load() {
    for (;;) {
      const std::uint64_t seen = std::atomic_ref(counter).load(std::memory_order_acquire);
      const std::uint32_t seenWord = std::atomic_ref(word).load(std::memory_order_acquire);
      if (std::atomic_ref(counter).load(std::memory_order_acquire) == seen)
        return VersionStamp::FromWord(seen, seenWord);
    }
  }

  /// `meanwhile` is a counter with which the record is visible in no version.
  void Store(const VersionStamp& stamp, std::uint64_t meanwhile) {
    if (std::atomic_ref(word).load(std::memory_order_relaxed) != stamp.Word()) {
      std::atomic_ref(counter).store(meanwhile, std::memory_order_release);
      std::atomic_ref(word).store(stamp.Word(), std::memory_order_release);
    }
    std::atomic_ref(counter).store(stamp.counter, std::memory_order_release);
  }

  std::uint64_t counter = VersionStamp::kInvalidCounter;
  std::uint32_t word = 0;
  std::uint32_t unused = 0;
};

void deleteBlock(const void* block) { delete static_cast<const SharedMemoryBlock*>(block); }

}  // namespace

/// What precedes the bytes. Processes share it, so the layout is fixed.
struct StoreValue::Header {
  std::uint8_t deleted = 0;
  std::uint8_t unused[7] = {};
  SharedStamp creation{};
  SharedStamp deletion{};
};

StoreValue StoreValue::Create(const StoreHeap& heap, const Binary& bytes) {
  StoreValue value = Allocate(heap, bytes.GetSize(), false);
  if (value && !bytes.Empty()) bytes.CopyTo(value.area_.GetWritableData() + kHeaderSize);
  return value;
}

StoreValue StoreValue::CreateTombstone(const StoreHeap& heap) { return Allocate(heap, 0, true); }

StoreValue StoreValue::CopyTo(const StoreHeap& heap) const {
  return HasValue() ? Create(heap, AsBinary()) : CreateTombstone(heap);
}

StoreValue StoreValue::Open(std::unique_ptr<SharedMemoryBlock> block) {
  StoreValue value;
  if (!block->GetData() || block->GetSize() < kHeaderSize) return value;
  value.area_ = Binary(block->GetData(), block->GetSize(), deleteBlock, block.get());
  value.location_ = block->GetLocation();
  value.block_ = block.release();
  return value;
}

StoreValue StoreValue::Allocate(const StoreHeap& heap, std::size_t size, bool deleted) {
  static_assert(sizeof(Header) == kHeaderSize);
  StoreValue value;
  if (heap) {
    value = Open(std::make_unique<SharedMemoryBlock>(heap, kHeaderSize + size));
  } else {
    value.area_ = Binary::TryAllocate(kHeaderSize + size);
  }
  if (value) new (value.area_.GetWritableData()) Header{.deleted = deleted};
  return value;
}

StoreValue::Header& StoreValue::GetHeader() const {
  return *static_cast<Header*>(const_cast<void*>(area_.GetData()));
}

bool StoreValue::HasValue() const { return *this && GetHeader().deleted == 0; }

bool StoreValue::IsSameRecord(const StoreValue& other) const {
  return block_ && other.block_ ? location_ == other.location_ : area_.GetData() == other.area_.GetData();
}

VersionStamp StoreValue::GetCreation() const { return GetHeader().creation.Load(); }
VersionStamp StoreValue::GetDeletion() const { return GetHeader().deletion.Load(); }
void StoreValue::SetCreation(const VersionStamp& stamp) const {
  GetHeader().creation.Store(stamp, VersionStamp::kInvalidCounter);
}
void StoreValue::SetDeletion(const VersionStamp& stamp) const {
  GetHeader().deletion.Store(stamp, kZeroStamp.counter);
}

void StoreValue::ResetStamps() const {
  SetCreation({});
  SetDeletion({});
}

bool StoreValue::IsVisibleAt(const VersionStamp& stamp, const MasterTable& masters) const {
  // In the opposite order to `ResetStamps`, which must not make a replaced record look current.
  return !masters.IsEarlier(GetDeletion(), stamp) && masters.IsEarlier(GetCreation(), stamp);
}

}  // namespace QZ
