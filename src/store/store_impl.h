#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/ref.h>
#include <qz/core/result_code.h>
#include <qz/store/timestamp.h>

#include "store/key_selection.h"
#include "store/master_table.h"
#include "store/store_observers.h"
#include "store/store_value.h"

namespace QZ {

/// What stands behind a `Store`, whose contracts these operations follow: either the data itself or a client
/// of a master. Thread-safe. Stamps passed in come from this store's timestamps, and pins handed out are the
/// caller's to release.
class StoreImpl : public RefCounted {
 public:
  /// Returns the last of the keys.
  virtual std::optional<StoreKey> CreateKeys(std::uint64_t count, std::string_view name) = 0;
  /// An invalid `stamp` stands for the current version.
  virtual ResultCode Get(StoreKey key, const VersionStamp& stamp, Binary& value) = 0;
  /// `record` is a value or a tombstone in this store's heap; `pin`, if given, receives the new version.
  virtual ResultCode Write(StoreKey key, StoreValue record, VersionPin* pin) = 0;
  virtual ResultCode Commit(const StoreValues& changes, bool replaceAll, VersionPin* pin) = 0;

  virtual ResultCode PinCurrent(VersionPin& pin) = 0;
  virtual ResultCode PinOldest(VersionPin& pin) = 0;
  virtual ResultCode PinVersions(const VersionStamp& from, const VersionStamp& to, const StoreKeys* keys,
                                 std::vector<VersionPin>& pins) = 0;
  /// Pins a version that another client of the store has named; `issuer` is its master, if it has one.
  virtual ResultCode PinForeign(VersionStamp stamp, const HypervisorAddress* issuer, VersionPin& pin) = 0;
  virtual void Unpin(const VersionPin& pin) = 0;
  /// Returns when every master has that version.
  virtual ResultCode AwaitReplication(const VersionStamp& stamp) = 0;

  /// An invalid `stamp` stands for the current version.
  virtual ResultCode Fill(KeySelection& selection, const VersionStamp& stamp) = 0;
  virtual ResultCode Move(KeySelection& selection, SnapshotMode mode, StoreKeys& changed) = 0;

  virtual ResultCode SetPersistent(const VersionStamp& stamp) = 0;
  virtual ResultCode Rollback(const VersionStamp& target) = 0;
  virtual ResultCode Reset() = 0;
  virtual ResultCode Save(const std::string& path) = 0;
  virtual ResultCode Load(const std::string& path) = 0;
  virtual void Stop() { observers_.Stop(); }

  virtual const StoreHeap& GetHeap() const = 0;
  MasterTable& GetMasters() { return masters_; }
  StoreObservers& GetObservers() { return observers_; }

  /// Takes over `pin`; empty when that pins nothing.
  Timestamp ToTimestamp(const VersionPin& pin);
  /// Invalid for an empty timestamp and for one of another store.
  VersionStamp StampOf(const Timestamp& timestamp) const;

  /// Runs `operation` with room for a pin if there is a `timestamp` to receive it.
  template <class Operation>
  ResultCode WithTimestamp(Timestamp* timestamp, Operation operation) {
    if (!timestamp) return operation(nullptr);
    VersionPin pin;
    const ResultCode result = operation(&pin);
    *timestamp = ToTimestamp(pin);
    return result;
  }

 private:
  MasterTable masters_;
  StoreObservers observers_;
};

/// The pin that the copies of a `Timestamp` share.
class TimestampImpl final : public RefCounted {
 public:
  TimestampImpl(StoreImpl& store, const VersionPin& pin) : store_(&store), pin_(pin) {}
  TimestampImpl(const TimestampImpl&) = delete;
  TimestampImpl& operator=(const TimestampImpl&) = delete;
  ~TimestampImpl() override { store_->Unpin(pin_); }

  StoreImpl& GetStore() const { return *store_; }
  const VersionStamp& GetStamp() const { return pin_.stamp; }

 private:
  const Ref<StoreImpl> store_;
  const VersionPin pin_;
};

/// A read's result for `record`, whose bytes go to `value` if it has any.
inline ResultCode handOut(const StoreValue& record, Binary& value) {
  if (!record.HasValue()) return kNothingDone;
  value = record.AsBinary();
  return kOk;
}

}  // namespace QZ
