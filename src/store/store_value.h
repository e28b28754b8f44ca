#pragma once

#include <cstddef>
#include <map>
#include <memory>

#include <qz/core/binary.h>

#include "store/store_key.h"
#include "store/version_stamp.h"
#include "system/shared_memory_heap.h"

namespace QZ {

class MasterTable;
class SharedMemoryBlock;

/// Where a store's records go: a heap that a master shares with its clients or, when null, ordinary memory.
using StoreHeap = std::shared_ptr<SharedMemoryHeap>;

/// A counted handle on a record: one value of one key, or a tombstone, with the versions that wrote and
/// replaced it. The bytes never change. The stamps do, under the master's lock, and other processes read them
/// without one.
///
/// Whatever makes a record gives a null handle when memory is short.
class StoreValue {
 public:
  static constexpr std::size_t kHeaderSize = 40;

  StoreValue() = default;
  /// New records have invalid stamps.
  static StoreValue Create(const StoreHeap& heap, const Binary& bytes);
  static StoreValue CreateTombstone(const StoreHeap& heap);
  /// A tombstone for a null handle.
  StoreValue CopyTo(const StoreHeap& heap) const;
  /// The record that another process made in `block`; null when that is too small for one.
  static StoreValue Open(std::unique_ptr<SharedMemoryBlock> block);

  explicit operator bool() const { return !area_.Empty(); }
  /// False for a null handle and for a tombstone.
  bool HasValue() const;
  /// Shares the bytes, and keeps the record alive.
  Binary AsBinary() const { return area_.Extract(kHeaderSize, area_.GetSize() - kHeaderSize); }
  /// Null in ordinary memory.
  const SharedMemoryBlock* GetBlock() const { return block_; }
  bool IsSameRecord(const StoreValue& other) const;

  VersionStamp GetCreation() const;
  VersionStamp GetDeletion() const;
  void SetCreation(const VersionStamp& stamp) const;
  void SetDeletion(const VersionStamp& stamp) const;
  /// Makes the record visible in no version, also to the clients that have it cached.
  void ResetStamps() const;
  bool IsVisibleAt(const VersionStamp& stamp, const MasterTable& masters) const;

 private:
  struct Header;

  static StoreValue Allocate(const StoreHeap& heap, std::size_t size, bool deleted);
  Header& GetHeader() const;

  Binary area_;
  const SharedMemoryBlock* block_ = nullptr;  ///< Owned by `area_`.
  /// The block's, kept here so that comparing two records reads neither block.
  SharedMemoryHeap::Location location_;
};

using StoreValues = std::map<StoreKey, StoreValue>;

}  // namespace QZ
