/*
 * Translates the public `Store` calls into calls on a `StoreImpl`: a `LocalStore` for a standalone
 * store, or what `ClientStore::Create` gives for one reached through a context. Keys and integers
 * become store numbers, and timestamps become version stamps that are valid only in the store they
 * came from. Puts and deletes meet in `write`, and reads at a timestamp in `readAt`. Calls that
 * return a result give `kFail` when there is no implementation.
 */
#include <qz/node/context.h>
#include <qz/store/store.h>

#include "store/client_store.h"
#include "store/local_store.h"
#include "store/snapshot_impl.h"

namespace QZ {
namespace {

/// Deletes when there is no `value`.
ResultCode write(const Ref<StoreImpl>& store, StoreKey key, const Binary* value, Timestamp* timestamp) {
  if (!store) return kFail;
  // A deletion is stored as a record too, so it takes heap memory and can also end in
  // `kOutOfMemory`.
  StoreValue record =
      value ? StoreValue::Create(store->GetHeap(), *value) : StoreValue::CreateTombstone(store->GetHeap());
  if (!record) return kOutOfMemory;
  // The lambda moves `record` out, so it can do its work only once. `timestamp` may be null, when
  // the caller wants none.
  return store->WithTimestamp(timestamp,
                              [&](VersionPin* pin) { return store->Write(key, std::move(record), pin); });
}

/// Invalid unless there is a store and `timestamp` is one of its own.
VersionStamp stampIn(const Ref<StoreImpl>& store, const Timestamp& timestamp) {
  return store ? store->StampOf(timestamp) : VersionStamp();
}

ResultCode readAt(const Ref<StoreImpl>& store, StoreKey key, Binary& value, const Timestamp& timestamp) {
  const VersionStamp stamp = stampIn(store, timestamp);
  // An invalid stamp must stop here: `Get` takes a default stamp as a request for the latest
  // value, so a foreign timestamp would quietly read the wrong version.
  return stamp.IsValid() ? store->Get(key, stamp, value) : kFail;
}

}  // namespace

Store::Store() : impl_(makeRef<LocalStore>()) {}

Store::Store(const Context& context, StringView name, const StoreSettings& settings)
    : impl_(ClientStore::Create(*context.GetImpl(), name, settings)) {}

Store::Store(StoreImpl& impl) : impl_(&impl) {}

// Stops the store explicitly, because snapshots may hold references that keep the implementation
// alive after this one is dropped.
Store::~Store() { Stop(); }

StoreImpl* Store::GetImpl() const { return impl_.Get(); }

Key Store::CreateKey(const char* name) {
  const std::vector<Key> keys = CreateKeys(1, name);
  // The list is empty only without a store; if the keys could not be created, its one element is a
  // default `Key` as well.
  return keys.empty() ? Key() : keys.front();
}

std::vector<Key> Store::CreateKeys(std::size_t count, const char* name) {
  // Tested before the vector is allocated. Here the result is empty, whereas a failure in the
  // implementation gives `count` default keys.
  if (!impl_ || count > KeyNames::kMaxCount) return {};
  std::vector<Key> keys(count);
  if (const std::optional<StoreKey> last = impl_->CreateKeys(count, name ? name : "")) {
    // Starts one before the first new key, since the loop increments before use: with a last key
    // of 105 and a count of 3, it starts at 102 and gives 103, 104 and 105.
    StoreKey number = *last - count;
    for (Key& key : keys) key = KeyAccess::ToKey(++number);
  }
  return keys;
}

ResultCode Store::Put(const Key& key, const Binary& value) {
  // The address is passed even for an empty `Binary`, so `write` creates a value and not a
  // tombstone.
  return write(impl_, numberOf(key), &value, nullptr);
}
ResultCode Store::Put(const Key& key, const Binary& value, Timestamp& timestamp) {
  return write(impl_, numberOf(key), &value, &timestamp);
}
ResultCode Store::Put(int key, const Binary& value) { return write(impl_, numberOf(key), &value, nullptr); }
ResultCode Store::Put(int key, const Binary& value, Timestamp& timestamp) {
  return write(impl_, numberOf(key), &value, &timestamp);
}

ResultCode Store::Delete(const Key& key) { return write(impl_, numberOf(key), nullptr, nullptr); }
ResultCode Store::Delete(const Key& key, Timestamp& timestamp) {
  return write(impl_, numberOf(key), nullptr, &timestamp);
}
ResultCode Store::Delete(int key) { return write(impl_, numberOf(key), nullptr, nullptr); }
ResultCode Store::Delete(int key, Timestamp& timestamp) {
  return write(impl_, numberOf(key), nullptr, &timestamp);
}

ResultCode Store::Get(const Key& key, Binary& value) {
  return impl_ ? impl_->Get(numberOf(key), {}, value) : kFail;
}
ResultCode Store::Get(const Key& key, Binary& value, const Timestamp& timestamp) {
  return readAt(impl_, numberOf(key), value, timestamp);
}
ResultCode Store::Get(int key, Binary& value) { return impl_ ? impl_->Get(numberOf(key), {}, value) : kFail; }
ResultCode Store::Get(int key, Binary& value, const Timestamp& timestamp) {
  return readAt(impl_, numberOf(key), value, timestamp);
}

ResultCode Store::CreateSnapshot(Snapshot& snapshot) {
  return impl_ ? snapshot.GetImpl().Fill(*impl_, {}) : kFail;
}

ResultCode Store::CreateSnapshot(Snapshot& snapshot, const Timestamp& timestamp) {
  const VersionStamp stamp = stampIn(impl_, timestamp);
  // As in `readAt`, an invalid stamp must not reach `Fill`, which would take it as the current
  // version.
  return stamp.IsValid() ? snapshot.GetImpl().Fill(*impl_, stamp) : kFail;
}

ResultCode Store::GetCurrentTimestamp(Timestamp& timestamp) {
  if (!impl_) return kFail;
  // `pin` is dereferenced without a test, which relies on `WithTimestamp` supplying one whenever
  // it is given a timestamp.
  return impl_->WithTimestamp(&timestamp, [&](VersionPin* pin) { return impl_->PinCurrent(*pin); });
}

ResultCode Store::GetOldestTimestamp(Timestamp& timestamp) {
  if (!impl_) return kFail;
  timestamp = {};  // It may be what keeps the oldest version.
  return impl_->WithTimestamp(&timestamp, [&](VersionPin* pin) { return impl_->PinOldest(*pin); });
}

ResultCode Store::GetTimestamps(const Timestamp& from, const Timestamp& to,
                                std::vector<Timestamp>& timestamps, const std::vector<Key>* keys) {
  const VersionStamp first = stampIn(impl_, from);
  const VersionStamp last = stampIn(impl_, to);
  // Null `keys` is passed on as null, so an empty list stays distinct from no list at all.
  const StoreKeys numbers = keys ? numbersOf(*keys) : StoreKeys();
  std::vector<VersionPin> pins;
  const ResultCode result = first.IsValid() && last.IsValid()
                                ? impl_->PinVersions(first, last, keys ? &numbers : nullptr, pins)
                                : kFail;
  timestamps.clear();  // Only now, since `from` and `to` may be among them.
  for (const VersionPin& pin : pins) timestamps.push_back(impl_->ToTimestamp(pin));
  return result;
}

ResultCode Store::SetPersistent(const Timestamp& timestamp) {
  const VersionStamp stamp = stampIn(impl_, timestamp);
  // An empty timestamp is allowed and passes on an invalid stamp. One that has an implementation
  // but no valid stamp here, such as another store's, is refused.
  return impl_ && (stamp.IsValid() || !timestamp.GetImpl()) ? impl_->SetPersistent(stamp) : kFail;
}

ResultCode Store::Rollback(const Timestamp& timestamp) {
  const VersionStamp stamp = stampIn(impl_, timestamp);
  // Unlike `SetPersistent`, this refuses an empty timestamp too.
  return stamp.IsValid() ? impl_->Rollback(stamp) : kFail;
}

ResultCode Store::Reset() { return impl_ ? impl_->Reset() : kFail; }
ResultCode Store::Save(StringView path) { return impl_ ? impl_->Save(path) : kFail; }
ResultCode Store::Load(StringView path) { return impl_ ? impl_->Load(path) : kFail; }

void Store::GetLocalMasterIdentifier(ZRTUnicodeString& host, int& port) const {
  host = ZRTUnicodeString();
  if (!impl_) return;
  // While no master is known, the caller gets the fields of a default address.
  const HypervisorAddress identity = impl_->GetMasters().GetMaster(0).value_or(HypervisorAddress());
  host = ZRTUnicodeString(identity.hostname);
  port = static_cast<int>(identity.port);
}

ResultCode Store::Stop() {
  if (!impl_) return kFail;
  // `impl_` stays set, and the destructor calls this again, so stopping the implementation twice
  // has to be harmless.
  impl_->Stop();
  return kOk;
}

}  // namespace QZ
