/*
 * Keeps a chain of records per key and a history of versions, and decides which replaced records
 * must stay. A change stamps its records with `current_`, links them into their chains, and only
 * then moves the counters on. Pins hold history entries; while the history reaches back far
 * enough, replaced records go to `older`, and `Trim` drops them once no pin can need them.
 * `forgotten_` remembers how far records have been dropped, so that a lookup can tell an absent
 * key from a lost one.
 */
#include "store/versioned_contents.h"

#include <algorithm>
#include <iterator>

namespace QZ {
namespace {

// Later than `kZeroStamp`, where `forgotten_` starts, so a lookup in a new store finds keys
// absent, not unknown.
constexpr VersionStamp kFirstVersion{1};

/// Only a damaged file or a peer gets a store that far. One more change, and what it saves could not be
/// loaded.
bool isLastVersion(const VersionStamp& stamp) { return stamp.counter >= VersionStamp::kMaxCounter; }

bool touches(const VersionEntry& entry, const StoreKeys* keys) {
  if (!keys) return !entry.changes.empty();
  return std::any_of(keys->begin(), keys->end(), [&](StoreKey key) { return entry.changes.contains(key); });
}

}  // namespace

// `masters` is kept by reference and also orders the history, so it must outlive this object.
VersionedContents::VersionedContents(const MasterTable& masters, StoreHeap heap, StoreValue versionRecord)
    : masters_(masters),
      heap_(std::move(heap)),
      versionRecord_(std::move(versionRecord)),
      history_(StampOrder{&masters}) {
  SetCounters(kFirstVersion, kFirstVersion);
}

VersionStamp VersionedContents::GetOldest() const {
  // The first entry can be later than the current version, since `Pin` accepts any valid stamp.
  return IsKept(current_) ? history_.begin()->first : current_;
}

VersionStamp VersionedContents::ClampToOldest(const VersionStamp& stamp) const {
  const VersionStamp oldest = GetOldest();
  return IsEarlier(stamp, oldest) ? oldest : stamp;
}

bool VersionedContents::IsReadable(const VersionStamp& stamp) const {
  return !IsEarlier(current_, stamp) && !IsEarlier(stamp, GetOldest());
}

bool VersionedContents::IsKept(const VersionStamp& stamp) const {
  // With a first entry at 5, a change stamped 5 or 7 replaces a record that is visible at 5, so
  // that record is kept. A change stamped 3 replaces one that version 5 cannot see.
  return !history_.empty() && !IsEarlier(stamp, history_.begin()->first);
}

void VersionedContents::EnsureEntry(const VersionStamp& stamp) {
  // Without a history this does nothing, so a store with no pins gathers no entries.
  if (IsKept(stamp) && !IsEarlier(current_, stamp)) EntryOf(stamp);
}

VersionEntry& VersionedContents::EntryOf(const VersionStamp& stamp) {
  VersionEntry& entry = history_.try_emplace(history_.end(), stamp)->second;
  // Zero marks an entry just created. Ids are not reused, even after `Reset`, so a pin on a
  // discarded version cannot release a later entry with the same stamp.
  if (entry.id == 0) entry.id = ++lastEntryId_;
  return entry;
}

void VersionedContents::SetCounters(const VersionStamp& current, const VersionStamp& lastIssued) {
  current_ = current;
  lastIssued_ = lastIssued;
  // The record's deletion stamp carries the last issued counter and its creation stamp the current
  // one. Clients read them without a lock, so the current one is stored last.
  versionRecord_.SetDeletion(lastIssued);
  versionRecord_.SetCreation(current);
}

void VersionedContents::AdvanceTo(const VersionStamp& stamp) {
  if (!stamp.IsValid() || !IsEarlier(current_, stamp)) return;
  // The new version is local and passes both `stamp` and all counters issued here. With 4 last
  // issued and an inclusive stamp of 7, this gives 7, which is still earlier than the inclusive 7,
  // so the next line makes it 8.
  VersionStamp next{std::max(stamp.counter, lastIssued_.counter + 1)};
  if (IsEarlier(next, stamp)) ++next.counter;
  next.counter = std::min(next.counter, VersionStamp::kMaxCounter);
  // While history is kept, both the version being left and the one just before the new one get
  // entries: going from 5 to 9 leaves 5 and 8.
  EnsureEntry(current_);
  SetCounters(next, next);
  EnsureEntry({next.counter - 1});
}

void VersionedContents::AdoptCounters(std::uint64_t current, std::uint64_t lastIssued) {
  EnsureEntry(current_);
  // Neither counter moves back. At 5 and 5, adopting 3 and 8 leaves 5 current and 8 last issued.
  SetCounters(current > current_.counter ? VersionStamp{current} : current_,
              {std::max({lastIssued_.counter, lastIssued, current})});
}

VersionPin VersionedContents::Pin(const VersionStamp& stamp) {
  if (!stamp.IsValid()) return {};
  VersionEntry& entry = EntryOf(stamp);
  ++entry.pins;
  return {stamp, entry.id};
}

void VersionedContents::Unpin(const VersionPin& pin) {
  const auto entry = history_.find(pin.stamp);
  if (entry == history_.end() || entry->second.id != pin.entryId) return;
  --entry->second.pins;
  Trim();
}

void VersionedContents::SetPersistent(const VersionStamp& stamp) {
  // The new pin is taken before the old one is released. In the other order, setting the same
  // version again could trim the records it needs.
  Unpin(std::exchange(persistent_, Pin(stamp)));
}

void VersionedContents::Trim() {
  // Only entries ahead of the first pinned one can go. Later ones stay even without pins, because
  // the records they replaced may be visible to that pin.
  const auto firstPinned =
      std::find_if(history_.begin(), history_.end(), [](const auto& entry) { return entry.second.pins > 0; });
  // Also returns for an empty history, which keeps `std::prev` below valid.
  if (firstPinned == history_.begin()) return;
  // With entries 3, 4 and 5 and a pin on 5, this is 4. A record replaced at 5 survives, as version
  // 5 still shows it.
  const VersionStamp lastDropped = std::prev(firstPinned)->first;
  for (auto entry = history_.begin(); entry != firstPinned; entry = history_.erase(entry)) {
    for (const StoreKey key : entry->second.changes) {
      if (const auto chain = chains_.find(key); chain != chains_.end())
        DropReplaced(chain->second, lastDropped);
    }
  }
}

void VersionedContents::DropReplaced(Chain& chain, const VersionStamp& upTo) {
  const auto kept = std::find_if(chain.older.begin(), chain.older.end(), [&](const StoreValue& value) {
    return IsEarlier(upTo, value.GetDeletion());
  });
  if (kept == chain.older.begin()) return;
  // The last record dropped has the latest deletion of them. It must be read before the erase.
  Forget(std::prev(kept)->GetDeletion());
  chain.older.erase(chain.older.begin(), kept);
  // Assigning a new vector gives the memory back, which `erase` does not.
  if (chain.older.empty()) chain.older = std::vector<StoreValue>();
}

void VersionedContents::Forget(const VersionStamp& deletion) {
  // One mark serves all keys, so losing a record of one key can make an old lookup of another
  // unknown.
  if (IsEarlier(forgotten_, deletion)) forgotten_ = deletion;
}

const StoreValue* VersionedContents::Find(StoreKey key) const {
  const auto chain = chains_.find(key);
  // A deleted key is found too, with its tombstone. The pointer leads into the chain, so do not
  // hold it across a write.
  return chain == chains_.end() ? nullptr : &chain->second.latest;
}

std::optional<StoreValue> VersionedContents::Lookup(StoreKey key, const VersionStamp& stamp) const {
  if (!IsReadable(stamp)) return std::nullopt;
  const auto found = chains_.find(key);
  if (found == chains_.end()) return StoreValue();
  const Chain& chain = found->second;
  // A record shows only after its creation stamp: one created at 7 is visible at the inclusive 7,
  // but not at the plain 7.
  if (IsEarlier(chain.latest.GetCreation(), stamp)) return chain.latest;

  // Takes the first record not yet replaced before `stamp`. With records created at 2, 5 and 9, a
  // lookup at 7 skips the one deleted at 5 and finds the one deleted at 9.
  const auto older =
      std::partition_point(chain.older.begin(), chain.older.end(),
                           [&](const StoreValue& value) { return IsEarlier(value.GetDeletion(), stamp); });
  if (older != chain.older.end() && older->IsVisibleAt(stamp, masters_)) return *older;
  if (IsEarlier(forgotten_, stamp)) return StoreValue();
  return std::nullopt;
}

void VersionedContents::VisitLatest(const std::function<void(StoreKey, const StoreValue&)>& visit) const {
  for (const auto& [key, chain] : chains_) visit(key, chain.latest);
}

ResultCode VersionedContents::ListVersions(const VersionStamp& from, const VersionStamp& to,
                                           const StoreKeys* keys, std::vector<VersionStamp>& versions) const {
  if (IsEarlier(current_, from)) return kOk;
  if (IsEarlier(to, from)) return kNothingDone;
  // `from` needs no entry of its own: the listing starts at the next one, and fails only if there
  // is none and `from` is not current.
  const auto start = history_.lower_bound(from);
  if (start == history_.end() && from != current_) return kFail;

  const auto end = history_.lower_bound(current_);
  const auto stop = IsEarlier(to, current_) ? history_.lower_bound(to) : end;
  const auto isTouched = [&](const auto& entry) { return touches(entry.second, keys); };
  for (auto entry = start; entry != stop; ++entry) {
    if (isTouched(*entry)) versions.push_back(entry->first);
  }

  // Last comes the version in which the keys stand as they do at `to`.
  if (stop == end) {
    const bool exists =
        keys ? std::any_of(keys->begin(), keys->end(), [&](StoreKey key) { return chains_.contains(key); })
             : !chains_.empty();
    if (exists) versions.push_back(current_);
  } else {
    // The first later change to the keys still sees them as they were at `to`. With `to` at 5 and
    // the next change to a key at 6, version 6 is listed. Without `keys` only the entry at `stop`
    // is considered.
    const auto limit = keys ? end : std::next(stop);
    if (const auto last = std::find_if(stop, limit, isTouched); last != limit)
      versions.push_back(last->first);
  }
  return kOk;
}

bool VersionedContents::WouldChange(StoreKey key, const StoreValue& value) const {
  const StoreValue* latest = Find(key);
  if (!value.HasValue()) return latest && latest->HasValue();
  // Records are compared by identity, not by bytes, so writing equal bytes in a new record is a
  // change.
  return !latest || !latest->IsSameRecord(value);
}

/// A record that has been committed before may still be read under its old stamps, so a copy stands in.
bool VersionedContents::MakeStampable(StoreValue& value) const {
  if (value && value.GetCreation().IsValid()) value = value.CopyTo(heap_);
  // A null handle fails here, which callers report as lack of memory. So a deletion must bring a
  // real tombstone.
  return static_cast<bool>(value);
}

AppliedChange VersionedContents::ApplyOne(StoreKey key, StoreValue value) {
  // Tested first, so that a change without effect succeeds even at the last version.
  if (!WouldChange(key, value)) return EndVersion(false);
  if (isLastVersion(lastIssued_)) return {kFail};
  if (!MakeStampable(value)) return {kOutOfMemory};
  value.SetCreation(current_);
  Append(key, chains_[key], std::move(value));
  return EndVersion(true);
}

AppliedChange VersionedContents::ApplyBatch(StoreValues& changes, bool replaceAll) {
  if (isLastVersion(lastIssued_)) return {kFail};
  if (replaceAll) {
    for (const auto& [key, chain] : chains_) {
      if (chain.latest.HasValue() && !changes.contains(key))
        changes[key] = StoreValue::CreateTombstone(heap_);
    }
  }
  // A tombstone that could not be allocated above passes this filter as a deletion, and then fails
  // in `MakeStampable`.
  std::erase_if(changes, [&](const auto& change) { return !WouldChange(change.first, change.second); });
  // All copies are made before the first record is stamped, so running out of memory leaves the
  // chains untouched.
  for (auto& [key, value] : changes) {
    if (!MakeStampable(value)) return {kOutOfMemory};
  }
  for (const auto& [key, value] : changes) {
    value.SetCreation(current_);
    Append(key, chains_[key], value);
  }
  return EndVersion(!changes.empty());
}

/// Clients take the advance of the version record as the sign that all the records are stamped.
AppliedChange VersionedContents::EndVersion(bool changed) {
  if (!changed) return {kOk, false, current_};
  // After a rollback from 9 to 5, the change carries 5, but 9 was the last issued. The result is
  // then the inclusive 9, and 10 becomes current.
  const VersionStamp stamp = lastIssued_.Inclusive();
  const VersionStamp next{lastIssued_.counter + 1};
  SetCounters(next, next);
  return {kOk, true, stamp};
}

void VersionedContents::Append(StoreKey key, Chain& chain, StoreValue value) {
  // The caller has set the creation stamp, and it must be later than that of `latest`, or the
  // chain loses its order.
  const VersionStamp stamp = value.GetCreation();
  const bool kept = IsKept(stamp);
  if (kept) EntryOf(stamp).changes.insert(key);
  if (chain.latest) {
    chain.latest.SetDeletion(stamp);
    if (kept) {
      chain.older.push_back(std::move(chain.latest));
    } else {
      Forget(stamp);
    }
  }
  // An invalid deletion is later than all stamps, so it means that nothing has replaced the
  // record.
  value.SetDeletion({});
  chain.latest = std::move(value);
}

void VersionedContents::MergeValue(StoreKey key, StoreValue value) {
  const VersionStamp stamp = value.GetCreation();
  Chain& chain = chains_[key];
  if (!chain.latest || IsEarlier(chain.latest.GetCreation(), stamp)) {
    Append(key, chain, std::move(value));
  } else {
    InsertOlder(key, chain, std::move(value));
  }
}

void VersionedContents::InsertOlder(StoreKey key, Chain& chain, StoreValue value) {
  const VersionStamp stamp = value.GetCreation();
  const auto next =
      std::partition_point(chain.older.begin(), chain.older.end(),
                           [&](const StoreValue& older) { return IsEarlier(older.GetCreation(), stamp); });
  // Merging 7 into a chain created at 2, 5 and 9 gives the new record the deletion 9, and moves
  // that of record 5 from 9 to 7.
  const VersionStamp replaced = (next == chain.older.end() ? chain.latest : *next).GetCreation();
  if (replaced == stamp) return;  // We have that change already.
  if (!IsKept(replaced)) return Forget(replaced);

  value.SetDeletion(replaced);
  // Done before the insert, which invalidates `next`.
  if (next != chain.older.begin()) std::prev(next)->SetDeletion(stamp);
  chain.older.insert(next, std::move(value));
  // `Trim` reaches chains through these sets, so a key missing here would keep its old record.
  EntryOf(replaced).changes.insert(key);
  if (IsKept(stamp)) EntryOf(stamp).changes.insert(key);
}

ResultCode VersionedContents::Rollback(const VersionStamp& target, const VersionStamp& keepFrom) {
  if (target == current_) return kOk;
  const auto entry = history_.find(target);
  // Records visible up to `forgotten_` are gone, so a target that old cannot be restored.
  if (entry == history_.end() || IsEarlier(current_, target) || !IsEarlier(forgotten_, target)) return kFail;
  if (!IsEarlier(target, keepFrom)) return kOk;

  for (auto chain = chains_.begin(); chain != chains_.end();) {
    Undo(chain->second, target, keepFrom);
    chain = chain->second.latest ? std::next(chain) : chains_.erase(chain);
  }
  entry->second.changes.clear();
  // Entries between the two go even when pinned. A later `Unpin` of such a version finds no
  // matching id.
  history_.erase(std::next(entry), history_.lower_bound(keepFrom));

  if (!keepFrom.IsValid() && target.IsLocal()) {
    // The last issued counter stays, so the numbers after the target are not handed out again.
    SetCounters(target, lastIssued_);
  } else {
    // The target cannot become current here, so the result is a new version, which snapshots will notice.
    AdvanceTo({current_.counter + 1});
    AdvanceTo(keepFrom);
  }
  Trim();
  return kOk;
}

void VersionedContents::Undo(Chain& chain, const VersionStamp& from, const VersionStamp& to) {
  if (IsEarlier(chain.latest.GetCreation(), from)) return;
  std::vector<StoreValue>& records = chain.older;
  // With `latest` put at the end, the whole chain is one list ordered by creation, and the range
  // to undo can be cut from it.
  records.push_back(std::exchange(chain.latest, {}));
  const auto firstFrom = [&](const VersionStamp& stamp) {
    return std::partition_point(records.begin(), records.end(), [&](const StoreValue& value) {
      return IsEarlier(value.GetCreation(), stamp);
    });
  };
  const auto first = firstFrom(from);
  const auto last = firstFrom(to);
  std::for_each(first, last, [](const StoreValue& value) { value.ResetStamps(); });
  // Closes the gap. With records created at 2, 5, 7 and 9, undoing from 5 to 9 leaves 2 deleted at
  // 9. If `to` is invalid, 2 becomes the latest again, with no deletion.
  if (first != records.begin())
    std::prev(first)->SetDeletion(last == records.end() ? VersionStamp() : last->GetCreation());
  records.erase(first, last);

  // `latest` stays null here, which tells `Rollback` to remove the chain.
  if (records.empty()) return;
  chain.latest = std::move(records.back());
  records.pop_back();
}

void VersionedContents::Reset() {
  // Handles and client caches can outlive the chains, so the stamps are reset before the records
  // are let go.
  for (const auto& [key, chain] : chains_) {
    for (const StoreValue& value : chain.older) value.ResetStamps();
    chain.latest.ResetStamps();
  }
  chains_ = decltype(chains_)();
  history_.clear();
  persistent_ = {};
}

}  // namespace QZ
