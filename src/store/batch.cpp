/*
 * Gathers changes by key and hands them to the store in one commit. A batch made from a store
 * starts empty; one made from a snapshot starts with copies of its records. Puts and deletes
 * replace an earlier change to the same key, so the last one counts. A commit leaves the changes
 * in place, and repeating it sends them again.
 */
#include <qz/store/batch.h>
#include <qz/store/store.h>

#include "store/snapshot_impl.h"

namespace QZ {

struct BatchImpl {
  /// Deletes when there is no `value`.
  ResultCode Set(StoreKey key, const Binary* value) {
    if (!store) return kFail;
    StoreValue record =
        value ? StoreValue::Create(store->GetHeap(), *value) : StoreValue::CreateTombstone(store->GetHeap());
    // Tested before the map is touched, so an earlier change to this key survives a failed
    // allocation.
    if (!record) return kOutOfMemory;
    changes[key] = std::move(record);
    return kOk;
  }

  ResultCode Commit(Timestamp* timestamp) const {
    if (!store) return kFail;
    if (changes.empty() && !replaceAll) return kNothingDone;
    return store->WithTimestamp(timestamp,
                                [&](VersionPin* pin) { return store->Commit(changes, replaceAll, pin); });
  }

  Ref<StoreImpl> store;
  StoreValues changes;
  bool replaceAll = false;
};

Batch::Batch(Store& store) : impl_(std::make_unique<BatchImpl>()) { impl_->store = Ref(store.GetImpl()); }

Batch::Batch(Snapshot& snapshot) : impl_(std::make_unique<BatchImpl>()) {
  SnapshotImpl& source = snapshot.GetImpl();
  const std::lock_guard lock(source.mutex);
  // A snapshot whose filling failed holds nothing, and committing that would empty the store.
  if (!source.selection.stamp.IsValid()) return;
  for (const auto& [key, record] : source.selection.records) {
    // On a failed copy we leave before `store` is set. Every later change or commit then gives
    // kFail, and a partial copy can't replace the contents.
    const StoreValue& copy = impl_->changes[key] = record.CopyTo(source.store->GetHeap());
    if (!copy) return;
  }
  impl_->store = source.store;
  impl_->replaceAll = source.selection.allKeys;
}

Batch::~Batch() = default;

ResultCode Batch::Put(const Key& key, const Binary& value) { return impl_->Set(numberOf(key), &value); }
ResultCode Batch::Put(int key, const Binary& value) { return impl_->Set(numberOf(key), &value); }
ResultCode Batch::Delete(const Key& key) { return impl_->Set(numberOf(key), nullptr); }
ResultCode Batch::Delete(int key) { return impl_->Set(numberOf(key), nullptr); }

ResultCode Batch::Commit() const { return impl_->Commit(nullptr); }
ResultCode Batch::Commit(Timestamp& timestamp) const { return impl_->Commit(&timestamp); }

}  // namespace QZ
