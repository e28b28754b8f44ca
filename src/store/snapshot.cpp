/*
 * Keeps a set of records at one version of a store, serves reads from them and moves them to other
 * versions through the bound store. The mutex in `SnapshotImpl` is taken by reads, fills and
 * moves, because an observer moves the same snapshot from the store's thread. An invalid stamp
 * marks an unfilled snapshot, on which reads and moves fail.
 */
#include "store/snapshot_impl.h"

namespace QZ {
namespace {

ResultCode read(SnapshotImpl& snapshot, StoreKey key, Binary& value) {
  const std::lock_guard lock(snapshot.mutex);
  if (!snapshot.selection.stamp.IsValid()) return kFail;
  const auto found = snapshot.selection.records.find(key);
  // A key outside the snapshot gives `kNothingDone`, which keeps it apart from the failure of an
  // unfilled snapshot.
  return found == snapshot.selection.records.end() ? kNothingDone : handOut(found->second, value);
}

ResultCode step(SnapshotImpl& snapshot, SnapshotMode mode) {
  StoreKeys unlisted;
  return snapshot.Move(mode, unlisted);
}

}  // namespace

ResultCode SnapshotImpl::Fill(StoreImpl& source, const VersionStamp& stamp) {
  const std::lock_guard lock(mutex);
  selection.ReleaseRecords();
  // Cleared before the new fill, so that a failure cannot leave the old version looking valid.
  selection.stamp = {};
  store = Ref(&source);
  return source.Fill(selection, stamp);
}

ResultCode SnapshotImpl::Move(SnapshotMode mode, StoreKeys& changed) {
  const std::lock_guard lock(mutex);
  return selection.stamp.IsValid() ? store->Move(selection, mode, changed) : kFail;
}

Snapshot::Snapshot() : impl_(std::make_unique<SnapshotImpl>()) {}

Snapshot::Snapshot(const std::vector<Key>& keys) : Snapshot() {
  impl_->selection = KeySelection::Of(numbersOf(keys));
}

Snapshot::Snapshot(const int* keys, int count) : Snapshot() {
  StoreKeys numbers;
  for (int i = 0; i < count; ++i) numbers.push_back(numberOf(keys[i]));
  impl_->selection = KeySelection::Of(numbers);
}

// The observer's callback holds `this`, so it must be removed before the snapshot goes.
Snapshot::~Snapshot() { DeleteObserver(); }

ResultCode Snapshot::Get(const Key& key, Binary& value) const { return read(*impl_, numberOf(key), value); }
ResultCode Snapshot::Get(int key, Binary& value) const { return read(*impl_, numberOf(key), value); }

ResultCode Snapshot::Next() { return step(*impl_, SnapshotMode::kNext); }
ResultCode Snapshot::Prev() { return step(*impl_, SnapshotMode::kPrevious); }

ResultCode Snapshot::Last(std::vector<Key>& changedKeys) {
  StoreKeys changed;
  const ResultCode result = impl_->Move(SnapshotMode::kLast, changed);
  // Cleared whatever the result, so no keys from an earlier call remain after a failure.
  changedKeys.clear();
  appendKeys(changedKeys, changed);
  return result;
}

ResultCode Snapshot::Last(std::vector<int>& changedKeys) {
  StoreKeys changed;
  const ResultCode result = impl_->Move(SnapshotMode::kLast, changed);
  changedKeys.clear();
  for (const StoreKey key : changed) changedKeys.push_back(static_cast<int>(key));
  return result;
}

// Takes ownership of `observer` only on success; after `kFail` it is still the caller's. The
// snapshot must have been bound to a store first, and has room for one observer.
ResultCode Snapshot::CreateObserver(SnapshotObserver* observer, double period) {
  if (!observer || impl_->observer || !impl_->store) return kFail;
  impl_->observerId = impl_->store->GetObservers().Add(period, [this, observer] {
    std::vector<Key> changed;
    // `Last` has released the mutex by the time `OnChange` runs, so the observer may read or move
    // the snapshot without a deadlock.
    if (Last(changed) == kOk && !changed.empty()) observer->OnChange(*this, changed);
  });
  if (impl_->observerId == 0) return kFail;
  impl_->observer.reset(observer);
  // Kept apart from `store`, which a later `Fill` may bind elsewhere, while the observer stays
  // registered here.
  impl_->observed = impl_->store;
  return kOk;
}

ResultCode Snapshot::DeleteObserver() {
  if (!impl_->observer) return kOk;
  // Removed from the store before it is destroyed, since the callback holds a bare pointer to it.
  impl_->observed->GetObservers().Remove(impl_->observerId);
  impl_->observed.Reset();
  impl_->observer.reset();
  return kOk;
}

}  // namespace QZ
