#pragma once

#include <mutex>
#include <shared_mutex>

#include "store/key_names.h"
#include "store/store_impl.h"
#include "store/versioned_contents.h"

namespace QZ {

/// A store whose data is in this process: a standalone store, or what a master serves.
class LocalStore final : public StoreImpl {
 public:
  /// Access to the contents, for as long as it lives.
  template <class Contents, class Lock>
  struct Locked {
    Contents* operator->() const { return &contents; }
    Contents& operator*() const { return contents; }

    Lock lock;
    Contents& contents;
  };
  using Reading = Locked<const VersionedContents, std::shared_lock<std::shared_mutex>>;
  using Writing = Locked<VersionedContents, std::unique_lock<std::shared_mutex>>;

  /// Does without a heap that has no room even for the version record.
  explicit LocalStore(StoreHeap heap = nullptr);
  ~LocalStore() override { Stop(); }

  Reading LockShared() const { return {std::shared_lock(dataLock_), contents_}; }
  Writing Lock() { return {std::unique_lock(dataLock_), contents_}; }

  /// The current value of the key with that name or number.
  std::optional<Binary> GetByName(std::string_view name);

  std::optional<StoreKey> CreateKeys(std::uint64_t count, std::string_view name) override;
  ResultCode Get(StoreKey key, const VersionStamp& stamp, Binary& value) override;
  ResultCode Write(StoreKey key, StoreValue record, VersionPin* pin) override;
  ResultCode Commit(const StoreValues& changes, bool replaceAll, VersionPin* pin) override;
  ResultCode PinCurrent(VersionPin& pin) override;
  ResultCode PinOldest(VersionPin& pin) override;
  ResultCode PinVersions(const VersionStamp& from, const VersionStamp& to, const StoreKeys* keys,
                         std::vector<VersionPin>& pins) override;
  ResultCode PinForeign(VersionStamp stamp, const HypervisorAddress* issuer, VersionPin& pin) override;
  void Unpin(const VersionPin& pin) override { Lock()->Unpin(pin); }
  ResultCode AwaitReplication(const VersionStamp&) override { return kOk; }
  ResultCode Fill(KeySelection& selection, const VersionStamp& stamp) override;
  ResultCode Move(KeySelection& selection, SnapshotMode mode, StoreKeys& changed) override;
  ResultCode SetPersistent(const VersionStamp& stamp) override;
  ResultCode Rollback(const VersionStamp& target) override { return Lock()->Rollback(target); }
  ResultCode Reset() override;
  ResultCode Save(const std::string& path) override;
  ResultCode Load(const std::string& path) override;
  void Stop() override;
  const StoreHeap& GetHeap() const override { return contents_.GetHeap(); }

 private:
  mutable std::shared_mutex dataLock_;
  VersionedContents contents_;
  KeyNames names_;
};

}  // namespace QZ
