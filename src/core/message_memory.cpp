#include "core/message_memory.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "platform/sanitizers.h"

namespace QZ {
namespace {

// A sanitizer must see every block come and go.
constexpr bool kRecycle = !Platform::kUnderSanitizers;

constexpr std::size_t kCacheLine = 64;

void freeBlock(const void* block) { std::free(const_cast<void*>(block)); }

/// Blocks of one small size. Each thread works on a rack of its own, and threads trade full racks through a
/// depot.
template <std::size_t kBlockSize>
class SmallBlocks {
 public:
  static constexpr std::size_t kRackSize = 64;
  static constexpr std::size_t kDepotSize = 16 * kRackSize;

  static MessageMemory Allocate(std::size_t size) {
    Rack* rack = OwnRack();
    if (rack == nullptr || (rack->count == 0 && !Fill(*rack))) return {std::malloc(kBlockSize), &Release};
    if (rack->count > kLookAhead) Prefetch(rack->blocks[rack->count - 1 - kLookAhead], size);
    return {rack->blocks[--rack->count], &Release};
  }

 private:
  /// A block last used by another core is fetched this many allocations before its turn.
  static constexpr std::size_t kLookAhead = 4;

  struct Rack {
    ~Rack() {
      threadEnded_ = true;
      while (count > 0) std::free(blocks[--count]);
    }

    std::size_t count = 0;
    std::array<void*, kRackSize> blocks;
  };

  /// Null for messages that are made or dropped while the thread is being torn down.
  static Rack* OwnRack() {
    if (threadEnded_) return nullptr;
    thread_local Rack rack;
    return &rack;
  }

  static void Release(const void* block) {
    Rack* rack = OwnRack();
    if (rack == nullptr || (rack->count == kRackSize && !Empty(*rack))) return freeBlock(block);
    rack->blocks[rack->count++] = const_cast<void*>(block);
  }

  static bool Fill(Rack& rack) {
    if (depotCount_.load(std::memory_order_relaxed) == 0) return false;
    const std::lock_guard lock(depotMutex_);
    if (depotCount_ == 0) return false;
    std::copy_n(&depot_[depotCount_ -= kRackSize], kRackSize, rack.blocks.begin());
    rack.count = kRackSize;
    return true;
  }

  static bool Empty(Rack& rack) {
    if (depotCount_.load(std::memory_order_relaxed) == kDepotSize) return false;
    const std::lock_guard lock(depotMutex_);
    if (depotCount_ == kDepotSize) return false;
    std::copy_n(rack.blocks.begin(), kRackSize, &depot_[depotCount_.fetch_add(kRackSize)]);
    rack.count = 0;
    return true;
  }

  [[gnu::target("prfchw")]] static void Prefetch(const void* block, std::size_t size) {
    const auto* bytes = static_cast<const char*>(block);
    for (std::size_t offset = 0; offset < size; offset += kCacheLine) __builtin_prefetch(bytes + offset, 1);
    __builtin_prefetch(bytes + size - 1, 1);
  }

  static inline thread_local bool threadEnded_ = false;
  static inline std::mutex depotMutex_;
  static inline std::atomic<std::size_t> depotCount_ = 0;
  static inline std::array<void*, kDepotSize> depot_{};
};

/// The large blocks that were dropped last. Each is preceded by its size.
class LargeBlocks {
 public:
  static constexpr std::size_t kMinSize = 128 * 1024;
  static constexpr std::size_t kMaxSize = 4 * 1024 * 1024;

  static constexpr std::size_t kMaxKeptBytes = 2 * kMaxSize;

  static std::size_t GetKeptBytes() { return keptBytes_.load(std::memory_order_relaxed); }

  static void Trim(std::chrono::steady_clock::duration idle) {
    if (GetKeptBytes() == 0) return;
    Header* kept = nullptr;
    {
      const std::lock_guard lock(mutex_);
      if (std::chrono::steady_clock::now() - lastUse_ < idle) return;
      kept = std::exchange(newest_, nullptr);
      keptBytes_.store(0, std::memory_order_relaxed);
    }
    FreeList(kept);
  }

  static MessageMemory Allocate(std::size_t size) {
    Header* header = TakeFitting(size);
    if (header == nullptr) {
      header = static_cast<Header*>(std::malloc(sizeof(Header) + size));
      if (header == nullptr) return {};
      header->size = size;
    }
    return {header + 1, &Release};
  }

 private:
  struct alignas(std::max_align_t) Header {
    std::size_t size;
    Header* older;
  };

  static Header* TakeFitting(std::size_t size) {
    const std::lock_guard lock(mutex_);
    lastUse_ = std::chrono::steady_clock::now();
    for (Header** link = &newest_; *link != nullptr; link = &(*link)->older) {
      if ((*link)->size >= size && (*link)->size <= size + size / 4) {
        keptBytes_.store(keptBytes_.load(std::memory_order_relaxed) - (*link)->size,
                         std::memory_order_relaxed);
        return std::exchange(*link, (*link)->older);
      }
    }
    return nullptr;
  }

  static void Release(const void* block) {
    Header* header = static_cast<Header*>(const_cast<void*>(block)) - 1;
    FreeList(Keep(header));
  }

  static void FreeList(Header* list) {
    while (list != nullptr) std::free(std::exchange(list, list->older));
  }

  /// Returns the list of the oldest blocks, which have to make room.
  static Header* Keep(Header* header) {
    const std::lock_guard lock(mutex_);
    lastUse_ = std::chrono::steady_clock::now();
    header->older = std::exchange(newest_, header);
    Header** link = &newest_;
    std::size_t kept = 0;
    for (; *link != nullptr && kept + (*link)->size <= kMaxKeptBytes; link = &(*link)->older) {
      kept += (*link)->size;
    }
    keptBytes_.store(kept, std::memory_order_relaxed);
    return std::exchange(*link, nullptr);
  }

  static inline std::mutex mutex_;
  static inline Header* newest_ = nullptr;
  /// Both are written under the lock.
  static inline std::atomic<std::size_t> keptBytes_ = 0;
  static inline std::chrono::steady_clock::time_point lastUse_;
};

}  // namespace

MessageMemory allocateMessageMemory(std::size_t size) noexcept {
  if (kRecycle) {
    if (size <= kSmallestMessageBlock) return SmallBlocks<kSmallestMessageBlock>::Allocate(size);
    if (size <= 256) return SmallBlocks<256>::Allocate(size);
    if (size <= 512) return SmallBlocks<512>::Allocate(size);
    if (size >= LargeBlocks::kMinSize && size <= LargeBlocks::kMaxSize) return LargeBlocks::Allocate(size);
  }
  return {std::malloc(size), &freeBlock};
}

std::size_t keptMessageMemory() noexcept { return LargeBlocks::GetKeptBytes(); }

std::size_t mostKeptMessageMemory(std::size_t threads) noexcept {
  constexpr std::size_t kSmallSizes = kSmallestMessageBlock + 256 + 512;
  using Small = SmallBlocks<kSmallestMessageBlock>;
  return LargeBlocks::kMaxKeptBytes + Small::kDepotSize * kSmallSizes +
         threads * Small::kRackSize * kSmallSizes;
}

void trimMessageMemory(std::chrono::steady_clock::duration idle) noexcept { LargeBlocks::Trim(idle); }

}  // namespace QZ
