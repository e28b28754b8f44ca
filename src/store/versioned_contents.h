#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <qz/core/result_code.h>

#include "store/key_table.h"
#include "store/master_table.h"
#include "store/store_value.h"

namespace QZ {

/// What the store remembers of one version.
struct VersionEntry {
  /// The keys that the change with this stamp wrote.
  std::set<StoreKey> changes;
  std::uint32_t pins = 0;
  std::uint64_t id = 0;
};

/// What a change did.
struct AppliedChange {
  ResultCode result = kOk;
  bool changed = false;
  /// The first version that includes it.
  VersionStamp stamp{};
};

/// The values of a master or a standalone store, in every version from the oldest pinned one on.
///
/// Each key has a chain of records, of which each is deleted in the version that created the next. While
/// nothing is pinned a chain is one record and the history is empty. Not thread-safe.
class VersionedContents {
 public:
  using History = std::map<VersionStamp, VersionEntry, StampOrder>;

  /// `versionRecord` is where clients see the two counters.
  VersionedContents(const MasterTable& masters, StoreHeap heap, StoreValue versionRecord);

  const MasterTable& GetMasters() const { return masters_; }
  const StoreHeap& GetHeap() const { return heap_; }

  // Versions.

  /// The stamp that the next change will carry.
  const VersionStamp& GetCurrent() const { return current_; }
  /// The same, except between a rollback and the next change.
  const VersionStamp& GetLastIssued() const { return lastIssued_; }
  const StoreValue& GetVersionRecord() const { return versionRecord_; }
  VersionStamp GetOldest() const;
  VersionStamp ClampToOldest(const VersionStamp& stamp) const;
  const History& GetHistory() const { return history_; }
  /// True for the current version and for one that has an entry.
  bool HasVersion(const VersionStamp& stamp) const { return stamp == current_ || history_.contains(stamp); }
  /// True from the oldest version to the current one.
  bool IsReadable(const VersionStamp& stamp) const;
  /// Gives a readable stamp an entry, so that it can be stepped from and rolled back to.
  void EnsureEntry(const VersionStamp& stamp);

  /// Makes the current version no earlier than `stamp`.
  void AdvanceTo(const VersionStamp& stamp);
  /// Takes over the counters of another store, where they are ahead.
  void AdoptCounters(std::uint64_t current, std::uint64_t lastIssued);

  /// The invalid stamp pins nothing.
  VersionPin Pin(const VersionStamp& stamp);
  /// Releases nothing when the pin's version has been discarded.
  void Unpin(const VersionPin& pin);
  const VersionStamp& GetPersistent() const { return persistent_.stamp; }
  void SetPersistent(const VersionStamp& stamp);

  // Reading.

  /// The key's latest record, or null.
  const StoreValue* Find(StoreKey key) const;
  /// The record visible at `stamp`, null when the key did not exist. Nothing when that is not known.
  std::optional<StoreValue> Lookup(StoreKey key, const VersionStamp& stamp) const;
  /// In no particular order.
  void VisitLatest(const std::function<void(StoreKey, const StoreValue&)>& visit) const;
  /// See `Store::GetTimestamps`.
  ResultCode ListVersions(const VersionStamp& from, const VersionStamp& to, const StoreKeys* keys,
                          std::vector<VersionStamp>& versions) const;

  // Writing. Records must be in this store's heap.

  AppliedChange ApplyOne(StoreKey key, StoreValue value);
  /// One version; `replaceAll` also deletes the keys that are not in `changes`. Leaves in `changes` what was
  /// actually written.
  AppliedChange ApplyBatch(StoreValues& changes, bool replaceAll);
  /// Files a record that was written elsewhere under its creation stamp: the later one wins. The caller
  /// advances past that stamp once all the records are in, since clients read a version as soon as it shows.
  void MergeValue(StoreKey key, StoreValue value);

  /// Undoes the changes from `target` up to `keepFrom`, which is invalid to undo them all.
  ResultCode Rollback(const VersionStamp& target, const VersionStamp& keepFrom = {});
  /// Discards all values, versions and pins. The counters stay.
  void Reset();

 private:
  struct Chain {
    StoreValue latest;
    std::vector<StoreValue> older;  ///< Oldest first.
  };

  bool IsEarlier(const VersionStamp& a, const VersionStamp& b) const { return masters_.IsEarlier(a, b); }
  /// Whether a pin may need what a change stamped so has replaced.
  bool IsKept(const VersionStamp& stamp) const;
  VersionEntry& EntryOf(const VersionStamp& stamp);
  void SetCounters(const VersionStamp& current, const VersionStamp& lastIssued);
  AppliedChange EndVersion(bool changed);

  bool WouldChange(StoreKey key, const StoreValue& value) const;
  bool MakeStampable(StoreValue& value) const;
  void Append(StoreKey key, Chain& chain, StoreValue value);
  void InsertOlder(StoreKey key, Chain& chain, StoreValue value);
  void Undo(Chain& chain, const VersionStamp& from, const VersionStamp& to);
  void Forget(const VersionStamp& deletion);
  void Trim();
  void DropReplaced(Chain& chain, const VersionStamp& upTo);

  const MasterTable& masters_;
  const StoreHeap heap_;
  const StoreValue versionRecord_;
  VersionStamp current_;
  VersionStamp lastIssued_;

  KeyTable<Chain> chains_;
  History history_;
  std::uint64_t lastEntryId_ = 0;
  VersionPin persistent_;
  /// Records that were visible up to here have been dropped. A peer can pin a version that old.
  VersionStamp forgotten_ = kZeroStamp;
};

}  // namespace QZ
