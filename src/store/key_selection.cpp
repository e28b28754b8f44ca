/*
 * Brings a selection of keys and their records from one version of a store's contents to another.
 * `Fill` reads the records at a given version, while `Move` starts from the selection's stamp and
 * goes to a neighbouring version or the current one. Moves to a neighbour follow the history,
 * where a version's entry lists the keys written by the change that led away from it. Nothing here
 * takes a lock, so the caller must keep the contents from changing during a call.
 */
#include "store/key_selection.h"

#include <algorithm>

#include "store/versioned_contents.h"

namespace QZ {
namespace {

/// The selected keys among those that a version's change wrote.
StoreKeys selectedChanges(const KeySelection& selection, const VersionEntry& entry) {
  StoreKeys keys;
  std::copy_if(entry.changes.begin(), entry.changes.end(), std::back_inserter(keys),
               [&](StoreKey key) { return selection.allKeys || selection.records.contains(key); });
  return keys;
}

/// Moves to `version`, in which only `keys` differ.
ResultCode step(KeySelection& selection, const VersionedContents& contents, const StoreKeys& keys,
                VersionStamp version) {
  // Collected apart first, so that a failed lookup or a lack of memory leaves the selection as it
  // was.
  StoreValues taken;
  for (const StoreKey key : keys) {
    const std::optional<StoreValue> record = contents.Lookup(key, version);
    if (!record) return kFail;
    // A client could not tell a null record from one that has not changed.
    taken[key] = *record ? *record : StoreValue::CreateTombstone(contents.GetHeap());
    if (!taken[key]) return kOutOfMemory;
  }
  for (auto& [key, record] : taken) selection.records[key] = std::move(record);
  selection.stamp = version;
  return kOk;
}

// Stops only at versions that matter to the selection. With 5, 6 and 7 in the history, 8 current
// and a chosen key written by the entry of 6, a selection at 5 moves to 7, the first version that
// shows the write.
ResultCode moveToNext(KeySelection& selection, const VersionedContents& contents) {
  const VersionStamp& current = contents.GetCurrent();
  if (selection.stamp == current) return kNothingDone;
  const VersionedContents::History& history = contents.GetHistory();
  auto entry = history.find(selection.stamp);
  if (entry == history.end() || !contents.IsReadable(selection.stamp)) return kFail;

  const auto end = history.lower_bound(current);
  const auto changesSelection = [&](const auto& other) {
    return !selectedChanges(selection, other.second).empty();
  };
  if (!selection.allKeys) entry = std::find_if(entry, end, changesSelection);
  if (entry == end) return kNothingDone;
  // With all keys, the move goes on past versions whose entries list no keys. The keys of `entry`
  // still suffice, since the skipped entries wrote none.
  const auto next =
      selection.allKeys ? std::find_if(std::next(entry), end, changesSelection) : std::next(entry);
  return step(selection, contents, selectedChanges(selection, entry->second),
              next == end ? current : next->first);
}

// Walks back to the nearest entry that wrote a selected key and takes the records from before that
// write. From 8, if the entry of 7 lists none of the keys and that of 6 does, the selection lands
// on 6. A stamp later than the current version fails.
ResultCode moveToPrevious(KeySelection& selection, const VersionedContents& contents) {
  if (contents.GetMasters().IsEarlier(contents.GetCurrent(), selection.stamp)) return kFail;
  const VersionedContents::History& history = contents.GetHistory();
  for (auto entry = history.lower_bound(selection.stamp); entry != history.begin();) {
    --entry;
    const StoreKeys keys = selectedChanges(selection, entry->second);
    if (!keys.empty()) return step(selection, contents, keys, entry->first);
  }
  return kNothingDone;
}

ResultCode moveToLast(KeySelection& selection, const VersionedContents& contents, StoreKeys& changed) {
  if (selection.stamp == contents.GetCurrent()) return kNothingDone;
  const auto take = [&](StoreKey key, const StoreValue& latest) {
    StoreValue& held = selection.records[key];
    // A rollback, or a peer's change that came late, puts an older record in the place of the one held.
    const bool replaced =
        !selection.keysOnly && (held.HasValue() || latest.HasValue()) && !held.IsSameRecord(latest);
    // A record created at the held stamp itself counts as changed: for a selection at 6, one
    // created at 5 is old and one created at 6 is new. With `keysOnly` this test decides alone.
    if (replaced || !contents.GetMasters().IsEarlier(latest.GetCreation(), selection.stamp))
      changed.push_back(key);
    held = latest;
  };
  if (selection.allKeys) {
    contents.VisitLatest(take);
    // The caller is promised the changed keys in order, and the visit is not relied on for that.
    std::sort(changed.begin(), changed.end());
  } else {
    // `take` looks up a key that is already in the map, so it inserts nothing while this loop runs
    // over it.
    for (const auto& [key, held] : selection.records) {
      if (const StoreValue* latest = contents.Find(key)) take(key, *latest);
    }
  }
  selection.stamp = contents.GetCurrent();
  return kOk;
}

}  // namespace

KeySelection KeySelection::Of(const StoreKeys& keys) {
  KeySelection selection;
  selection.allKeys = false;
  // The bare lookup inserts the key with a null record; a repeated key has no further effect.
  for (const StoreKey key : keys) selection.records[key];
  return selection;
}

void KeySelection::ReleaseRecords() {
  // With all keys selected, the set of keys comes from the version too, so it goes along with the
  // records.
  if (allKeys) records.clear();
  for (auto& [key, record] : records) record = {};
}

ResultCode KeySelection::Fill(const VersionedContents& contents, const VersionStamp& version) {
  if (!contents.HasVersion(version) || !contents.IsReadable(version)) return kFail;
  // Works on a copy, which replaces the records only after every lookup has succeeded.
  StoreValues filled = allKeys ? StoreValues() : records;
  if (allKeys) contents.VisitLatest([&](StoreKey key, const StoreValue&) { filled[key]; });
  for (auto& [key, record] : filled) {
    std::optional<StoreValue> visible = contents.Lookup(key, version);
    if (!visible) return kFail;
    record = std::move(*visible);
  }
  records = std::move(filled);
  stamp = version;
  return kOk;
}

ResultCode KeySelection::Move(const VersionedContents& contents, SnapshotMode mode, StoreKeys& changed) {
  switch (mode) {
    case SnapshotMode::kNext:
      return moveToNext(*this, contents);
    case SnapshotMode::kPrevious:
      return moveToPrevious(*this, contents);
    case SnapshotMode::kLast:
      return moveToLast(*this, contents, changed);
    default:
      return kFail;
  }
}

}  // namespace QZ
