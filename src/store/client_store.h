#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include <qz/store/store_settings.h>

#include "store/key_table.h"
#include "store/store_client_node.h"
#include "store/store_impl.h"

namespace QZ {

/// A store whose data is with a master.
///
/// A replicated client keeps the last record that it has seen of each key. Those lie in the master's heap,
/// where the master stamps them when they are replaced, so a read that finds one still visible needs no
/// message. Of the versions that its timestamps pin, a client tells the master only the oldest.
class ClientStore final : public StoreImpl {
 public:
  /// Null when the store cannot be opened. Without a `criterion`, the settings decide which master is used.
  static Ref<ClientStore> Create(ContextImpl& context, std::string_view name, const StoreSettings& settings,
                                 const Criterion* criterion = nullptr);
  ~ClientStore() override { Stop(); }

  std::optional<StoreKey> CreateKeys(std::uint64_t count, std::string_view name) override;
  ResultCode Get(StoreKey key, const VersionStamp& stamp, Binary& value) override;
  ResultCode Write(StoreKey key, StoreValue record, VersionPin* pin) override;
  ResultCode Commit(const StoreValues& changes, bool replaceAll, VersionPin* pin) override;
  ResultCode PinCurrent(VersionPin& pin) override;
  ResultCode PinOldest(VersionPin& pin) override;
  ResultCode PinVersions(const VersionStamp& from, const VersionStamp& to, const StoreKeys* keys,
                         std::vector<VersionPin>& pins) override;
  ResultCode PinForeign(VersionStamp stamp, const HypervisorAddress* issuer, VersionPin& pin) override;
  void Unpin(const VersionPin& pin) override;
  ResultCode AwaitReplication(const VersionStamp& stamp) override { return Barrier(stamp, true); }
  ResultCode Fill(KeySelection& selection, const VersionStamp& stamp) override;
  ResultCode Move(KeySelection& selection, SnapshotMode mode, StoreKeys& changed) override;
  ResultCode SetPersistent(const VersionStamp& stamp) override;
  ResultCode Rollback(const VersionStamp& target) override;
  ResultCode Reset() override;
  ResultCode Save(const std::string& path) override;
  ResultCode Load(const std::string& path) override;
  void Stop() override;
  const StoreHeap& GetHeap() const override { return node_.GetSession().heap; }

 private:
  ClientStore(std::string_view name, bool replicated);

  ValueForm GetForm() const { return GetHeap() ? ValueForm::kByReference : ValueForm::kInline; }
  std::uint32_t GetSlot() const { return node_.GetSession().slot; }
  /// Invalid when the master does not answer.
  VersionStamp GetCurrent();
  ResultCode Barrier(const VersionStamp& stamp, bool peersToo);
  ResultCode SendChange(StoreWriter& request, VersionPin* pin);
  /// For the requests whose answer may refer to records, which the master holds until it gets `release`.
  ResultCode Borrow(StoreWriter& request, StoreOpcode release, const StoreClientNode::AnswerReader& read);
  StoreWriter SnapshotRequest(const KeySelection& selection, SnapshotMode mode,
                              const VersionStamp& stamp) const;

  bool ReadCached(StoreKey key, const VersionStamp& stamp, Binary& value);
  void CacheValue(StoreKey key, StoreValue record);
  /// Puts `record` in the cache ahead of its change, which stamps it; until then no version sees it. Gives
  /// the record that it displaces, or null.
  StoreValue CacheAhead(StoreKey key, const StoreValue& record);
  /// After the change has ended: puts `displaced` back if the change failed and nothing has replaced `record`
  /// meanwhile; otherwise keeps it until the next write, by which time we are most likely its last holder.
  void SettleAhead(StoreKey key, const StoreValue& record, StoreValue displaced, bool applied);
  bool CachesRecords() const { return replicated_ && GetHeap(); }
  void ClearCache();

  // These need `pinsMutex_`.
  VersionPin AddPin(const VersionStamp& stamp);
  /// Has the master keep `stamp` for us, and pins that or, if it is gone, the oldest version left.
  ResultCode PinAtMaster(VersionStamp stamp, VersionPin& pin);
  void ReportOldestPin();
  StoreWriter VersionReport(const VersionStamp& stamp) const;

  const bool replicated_;
  std::atomic<bool> open_ = false;

  std::shared_mutex cacheMutex_;
  KeyTable<StoreValue> cache_;
  /// What the last write displaced from the cache. Freeing a record costs cache misses and the heap's lock,
  /// so the next write does that while it waits for the master, which has replaced this record by then.
  StoreValue retired_;

  /// Held across the requests that move our pin at the master, so that both sides see them in one order.
  std::mutex pinsMutex_;
  /// How often each (counter, word) is pinned. The order must not depend on a table that is still arriving.
  std::map<std::pair<std::uint64_t, std::uint32_t>, std::size_t> pins_;
  VersionStamp reported_;

  /// The master holds one answer's records for each client.
  std::mutex borrowMutex_;
  /// Last, since its thread uses the rest.
  StoreClientNode node_;
};

}  // namespace QZ
