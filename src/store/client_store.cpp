/*
 * Works as a store by turning calls into requests to a master, and keeps a cache and the pins on
 * this side. Records travel by reference when there is a shared heap and inline otherwise.
 * `cacheMutex_` guards the cache and the record waiting to be freed, `pinsMutex_` the counted pins
 * and the version last reported to the master, and `borrowMutex_` lets one borrowed answer be read
 * at a time. The order of fields in each request and answer has to match the master's handlers.
 */
#include "store/client_store.h"

#include "node/context_impl.h"

namespace QZ {
namespace {

constexpr std::string_view kReservedPrefix = "qz.";
// The bytes that one raw stamp takes in an answer; PinVersions passes it on as the size of an
// element.
constexpr std::size_t kRawStampSize = 12;
// Leads a version report. The master would take a report that starts with true for one from a
// peer.
constexpr bool kFromMaster = false;

// Serves alone as the reader for answers that hold nothing but a result, and as the first step for
// those that go on after it.
ResultCode readResult(StoreReader& in) { return in.Get<ResultCode>(); }

}  // namespace

Ref<ClientStore> ClientStore::Create(ContextImpl& context, std::string_view name,
                                     const StoreSettings& settings, const Criterion* criterion) {
  if (context.NoHypervisor() || context.GetHypervisorPort() == -1 || name.starts_with(kReservedPrefix))
    return nullptr;
  const Criterion usual =
      settings.useReplication ? Criterion::OnlyMyHypervisor() : Criterion::PreferMyHypervisor();
  Ref<ClientStore> store(new ClientStore(name, settings.useReplication));
  store->open_ = store->node_.Open(context, criterion ? *criterion : usual, settings.timeout);
  return store->open_ ? store : nullptr;
}

ClientStore::ClientStore(std::string_view name, bool replicated)
    : replicated_(replicated), node_(name, replicated, GetMasters(), [this] { ClearCache(); }) {}

// The order matters. Waits for masters end first, and the barrier goes out while the node still
// runs; the exchange keeps a second Stop from sending another. The cache is cleared last, once the
// node, which can call ClearCache as well, has been joined.
void ClientStore::Stop() {
  GetMasters().EndWaits();
  if (open_.exchange(false)) Barrier({}, false);
  node_.StopAndJoin();
  StoreImpl::Stop();
  ClearCache();
}

std::optional<StoreKey> ClientStore::CreateKeys(std::uint64_t count, std::string_view name) {
  StoreWriter request(StoreOpcode::kCreateKeys);
  request.Put(count);
  if (!name.empty()) request.String(name);
  StoreKey last = 0;
  const ResultCode result = node_.Ask(request, [&](StoreReader& in) {
    last = in.Get<StoreKey>();
    return kOk;
  });
  if (failed(result)) return std::nullopt;
  return last;
}

VersionStamp ClientStore::GetCurrent() {
  // With a shared version record this costs no message. An invalid stamp there makes us ask the
  // master, and an invalid one returned means that asking failed too.
  const StoreValue& shared = node_.GetSession().versionRecord;
  VersionStamp current = shared ? shared.GetCreation() : VersionStamp();
  if (current.IsValid()) return current;
  StoreWriter request(StoreOpcode::kGetVersionRecord);
  const ResultCode result = node_.Ask(request, [&](StoreReader& in) {
    current = in.RawStamp();
    return kOk;
  });
  return succeeded(result) ? current : VersionStamp();
}

ResultCode ClientStore::Barrier(const VersionStamp& stamp, bool peersToo) {
  return node_.Perform(StoreWriter(StoreOpcode::kBarrier).Put(peersToo).HeaderStamp(stamp));
}

// The master pins borrowed records in our one slot, where the next answer of the same kind would
// replace them. The lock therefore spans the request, the reading and the release. The release
// follows a failed request as well, since the master may have pinned something before the failure.
// Inline answers pin nothing and need neither.
ResultCode ClientStore::Borrow(StoreWriter& request, StoreOpcode release,
                               const StoreClientNode::AnswerReader& read) {
  if (GetForm() == ValueForm::kInline) return node_.Ask(request, read);
  const std::lock_guard lock(borrowMutex_);
  const ResultCode result = node_.Ask(request, read);
  node_.Send(StoreWriter(release).Align(4).Put(GetSlot()));
  return result;
}

// ---- Values

ResultCode ClientStore::Get(StoreKey key, const VersionStamp& stamp, Binary& value) {
  const VersionStamp version = stamp.IsValid() ? stamp : GetCurrent();
  if (!version.IsValid()) return kFail;
  if (ReadCached(key, version, value)) return kOk;

  StoreWriter request(StoreOpcode::kGet);
  request.Put(GetForm()).Align(4).Put(GetSlot()).HeaderStamp(version).Put(key);
  StoreValue record;
  const ResultCode result = Borrow(request, StoreOpcode::kReleaseValue, [&](StoreReader& in) {
    const ResultCode found = readResult(in);
    record = in.Value(in.Flag() ? ValueForm::kInline : ValueForm::kByReference);
    return found;
  });
  if (failed(result)) return result;
  // A read of the current version may update the cache in any case, even by dropping an entry. A
  // read at a given stamp may do so only while its record has no deletion stamp; otherwise an
  // outdated record could push out the current one.
  if (!stamp.IsValid() || (record && !record.GetDeletion().IsValid())) CacheValue(key, record);
  return handOut(record, value);
}

bool ClientStore::ReadCached(StoreKey key, const VersionStamp& stamp, Binary& value) {
  const std::shared_lock lock(cacheMutex_);
  const auto cached = cache_.find(key);
  // The record's own stamps decide, so finding the key is not enough: an entry that is not visible
  // at this version counts as a miss and stays.
  if (cached == cache_.end() || !cached->second.IsVisibleAt(stamp, GetMasters())) return false;
  // A version that a rollback has discarded is for the master to refuse.
  if (GetMasters().IsEarlier(node_.GetSession().versionRecord.GetCreation(), stamp)) return false;
  // Taken under the lock, as a writer may replace the entry as soon as it is released.
  value = cached->second.AsBinary();
  return true;
}

void ClientStore::CacheValue(StoreKey key, StoreValue record) {
  if (!CachesRecords()) return;
  const std::lock_guard lock(cacheMutex_);
  // A record without a value removes the entry instead, so that a deleted key does not go on
  // showing its old value. The swap leaves the displaced record in the parameter, which is
  // destroyed only after the lock has been released.
  if (record.HasValue() && record.GetBlock()) {
    std::swap(cache_[key], record);
  } else if (const auto cached = cache_.find(key); cached != cache_.end()) {
    cache_.erase(cached);
  }
}

// Shows the new record while its put is still under way. What it displaced goes back to the
// caller, which must pass it to SettleAhead to finish or undo the change.
StoreValue ClientStore::CacheAhead(StoreKey key, const StoreValue& record) {
  StoreValue displaced;
  StoreValue retired;  // Freed after the lock is released.
  const std::lock_guard lock(cacheMutex_);
  // Takes what the previous put displaced, so that freeing it overlaps this round trip instead of
  // lengthening that one.
  retired = std::move(retired_);
  if (record.HasValue() && record.GetBlock()) {
    displaced = std::exchange(cache_[key], record);
  } else if (const auto cached = cache_.find(key); cached != cache_.end()) {
    displaced = std::move(cached->second);
    cache_.erase(cached);
  }
  return displaced;
}

void ClientStore::SettleAhead(StoreKey key, const StoreValue& record, StoreValue displaced, bool applied) {
  const std::lock_guard lock(cacheMutex_);
  if (!applied) {
    const auto cached = cache_.find(key);
    // Whether the cache is still as CacheAhead left it: our record, or no entry if ours had no
    // value. Say our put of B over A fails. If B is still there, A comes back; if another thread
    // has cached C meanwhile, C stays.
    const bool untouched = cached == cache_.end() ? !record.HasValue() || !record.GetBlock()
                                                  : cached->second.IsSameRecord(record);
    // With nothing displaced there was no entry before, so undoing the put means erasing ours.
    if (untouched && displaced) {
      std::swap(cache_[key], displaced);
    } else if (untouched && cached != cache_.end()) {
      cache_.erase(cached);
    }
  }
  // Kept for the next CacheAhead to free. After an undone put, this is the refused record.
  std::swap(retired_, displaced);
}

void ClientStore::ClearCache() {
  const std::lock_guard lock(cacheMutex_);
  cache_ = {};
  retired_ = {};
}

ResultCode ClientStore::Write(StoreKey key, StoreValue record, VersionPin* pin) {
  StoreWriter request(StoreOpcode::kPut);
  request.Put(pin != nullptr).Put(GetForm()).Align(4).Put(GetSlot()).Put(key).Value(record, GetForm());
  // With a pin, the cache waits for the master's consent, so there is nothing to undo on failure.
  // Without caching, CacheValue does nothing.
  if (pin || !CachesRecords()) {
    const ResultCode result = SendChange(request, pin);
    if (succeeded(result)) CacheValue(key, std::move(record));
    return result;
  }
  // The cache's work, with its misses, overlaps the round trip.
  StoreValue displaced;
  const ResultCode result = node_.Perform(request, [&] { displaced = CacheAhead(key, record); });
  SettleAhead(key, record, std::move(displaced), succeeded(result));
  return result;
}

ResultCode ClientStore::Commit(const StoreValues& changes, bool replaceAll, VersionPin* pin) {
  StoreWriter request(StoreOpcode::kCommit);
  request.Put(replaceAll).Put(pin != nullptr).Put(GetForm()).Put(GetSlot()).Values(changes, GetForm());
  const ResultCode result = SendChange(request, pin);
  if (failed(result)) return result;
  // Cached only after success, unlike a plain put, so a refused commit leaves the cache as it was.
  for (const auto& [key, record] : changes) CacheValue(key, record);
  return result;
}

ResultCode ClientStore::SendChange(StoreWriter& request, VersionPin* pin) {
  if (!pin) return node_.Perform(request);
  // Held over the round trip, so that no other pin or report comes between the master's change to
  // our pin and our own note of it.
  const std::lock_guard lock(pinsMutex_);
  return node_.Ask(request, [&](StoreReader& in) {
    const VersionStamp stamp = in.RawStamp();
    if (!in || !stamp.IsValid()) return kFail;
    // The master has moved our pin back to it, if need be.
    if (GetMasters().IsEarlier(stamp, reported_)) reported_ = stamp;
    *pin = AddPin(stamp);
    return kOk;
  });
}

// ---- Versions

VersionPin ClientStore::AddPin(const VersionStamp& stamp) {
  // The callers hold `pinsMutex_`. Pins at one version share an entry: two of them make a count of
  // 2, and only the second Unpin removes it. An invalid stamp is not counted, and Unpin finds
  // nothing for it.
  if (stamp.IsValid()) ++pins_[{stamp.counter, stamp.Word()}];
  return {stamp};
}

StoreWriter ClientStore::VersionReport(const VersionStamp& stamp) const {
  StoreWriter report(StoreOpcode::kVersionReport);
  report.Put(kFromMaster).HeaderStamp(stamp).Put(GetSlot());
  return report;
}

ResultCode ClientStore::PinAtMaster(VersionStamp stamp, VersionPin& pin) {
  if (!stamp.IsValid()) return kFail;
  // The master keeps what we need from `reported_` on, so a stamp that is not earlier is pinned
  // without a message. An earlier one has to be reported first, and the pin takes the stamp that
  // comes back, which may be a later one.
  if (GetMasters().IsEarlier(stamp, reported_)) {
    StoreWriter report = VersionReport(stamp);
    const ResultCode result = node_.Ask(report, [&](StoreReader& in) {
      stamp = in.RawStamp();
      return kOk;
    });
    if (failed(result)) return result;
    reported_ = stamp;
  }
  pin = AddPin(stamp);
  return kOk;
}

void ClientStore::ReportOldestPin() {
  // Starts from an empty stamp, which has to count as later than any pinned one. With no pins left
  // it stays empty, and that is what the master is told.
  VersionStamp oldest;
  for (const auto& [key, count] : pins_) {
    const VersionStamp stamp = VersionStamp::FromWord(key.first, key.second);
    // Relies on the pins being in order of their counters. With counters 5, 5 and 9, both fives
    // are compared, since equal counters need IsEarlier to decide, and the 9 ends the search.
    if (stamp.counter > oldest.counter) break;
    if (GetMasters().IsEarlier(stamp, oldest)) oldest = stamp;
  }
  // With pins at 5 and 9 and 5 reported, dropping 9 sends nothing, whereas dropping 5 reports 9.
  if (!GetMasters().IsEarlier(reported_, oldest)) return;
  reported_ = oldest;
  StoreWriter report = VersionReport(oldest);
  node_.Send(report);
}

void ClientStore::Unpin(const VersionPin& pin) {
  const std::lock_guard lock(pinsMutex_);
  const auto found = pins_.find({pin.stamp.counter, pin.stamp.Word()});
  if (found == pins_.end() || --found->second > 0) return;
  pins_.erase(found);
  ReportOldestPin();
}

ResultCode ClientStore::PinCurrent(VersionPin& pin) {
  const std::lock_guard lock(pinsMutex_);
  return PinAtMaster(GetCurrent(), pin);
}

ResultCode ClientStore::PinOldest(VersionPin& pin) {
  const std::lock_guard lock(pinsMutex_);
  StoreWriter request(StoreOpcode::kGetOldest);
  return node_.Ask(request, [&](StoreReader& in) {
    const VersionStamp oldest = in.RawStamp();
    // This sends a second request from within the reading of the first answer. Should the oldest
    // version have moved on in between, the pin takes the stamp that the master then gives.
    return in ? PinAtMaster(oldest, pin) : kFail;
  });
}

ResultCode ClientStore::PinVersions(const VersionStamp& from, const VersionStamp& to, const StoreKeys* keys,
                                    std::vector<VersionPin>& pins) {
  StoreWriter request(StoreOpcode::kGetTimestamps);
  request.Put(keys != nullptr).HeaderStamp(from).HeaderStamp(to);
  if (keys) request.PortableKeys(*keys, GetMasters());
  return node_.Ask(request, [&](StoreReader& in) {
    const ResultCode result = readResult(in);
    if (result != kOk) return result;
    // None is older than `from`, which the master keeps for us already.
    const std::lock_guard lock(pinsMutex_);
    for (auto count = in.Count<std::uint32_t>(kRawStampSize); count > 0; --count) {
      // The reader is tested after each stamp, so an answer that breaks off adds no pin for what
      // could not be read.
      if (const VersionStamp stamp = in.RawStamp(); in) pins.push_back(AddPin(stamp));
    }
    return kOk;
  });
}

ResultCode ClientStore::PinForeign(VersionStamp stamp, const HypervisorAddress* issuer, VersionPin& pin) {
  const std::optional<std::uint32_t> position = issuer ? GetMasters().AwaitMaster(*issuer) : 0;
  if (!position) return kFail;
  // A stamp names its master by position, so the position in our own list replaces the one it came
  // with; without an issuer that is 0.
  stamp.master = *position;
  if (failed(Barrier(stamp, false))) return kFail;

  std::unique_lock lock(pinsMutex_);
  if (failed(PinAtMaster(stamp, pin))) return kFail;
  // Unpin takes the same lock, so it must be free before the call below.
  lock.unlock();
  // The master may have pinned a later version because this one is gone. That is not what was
  // asked for, so the pin is given back and `pin` is left empty.
  if (pin.stamp == stamp) return kOk;
  Unpin(std::exchange(pin, {}));
  return kFail;
}

ResultCode ClientStore::SetPersistent(const VersionStamp& stamp) {
  return node_.Send(StoreWriter(StoreOpcode::kSetPersistent).Put(kFromMaster).HeaderStamp(stamp));
}

ResultCode ClientStore::Rollback(const VersionStamp& target) {
  return node_.Ask(StoreWriter(StoreOpcode::kRollback).Put(RollbackMode::kFromClient).HeaderStamp(target),
                   readResult);
}

ResultCode ClientStore::Reset() {
  ClearCache();
  StoreWriter request(StoreOpcode::kReset);
  return node_.Send(request);
}

ResultCode ClientStore::Save(const std::string& path) {
  return node_.Ask(StoreWriter(StoreOpcode::kSave).String(path), readResult);
}

ResultCode ClientStore::Load(const std::string& path) {
  return node_.Ask(StoreWriter(StoreOpcode::kLoad).String(path), readResult);
}

// ---- Snapshots

StoreWriter ClientStore::SnapshotRequest(const KeySelection& selection, SnapshotMode mode,
                                         const VersionStamp& stamp) const {
  StoreWriter request(StoreOpcode::kSnapshot);
  request.Put(mode).Put(selection.allKeys).Put(GetForm()).Put(GetSlot()).HeaderStamp(stamp);
  // HandleSnapshot repeats this choice when it reads, so the two must change together.
  if (mode != SnapshotMode::kRead && GetForm() == ValueForm::kByReference) {
    request.Values(selection.records, ValueForm::kByReference);
  } else if (mode != SnapshotMode::kRead || !selection.allKeys) {
    request.KeysOf(selection.records);
  }
  return request;
}

ResultCode ClientStore::Fill(KeySelection& selection, const VersionStamp& stamp) {
  Timestamp current;  // Keeps the version until the master has read it.
  if (!stamp.IsValid() && failed(WithTimestamp(&current, [&](VersionPin* pin) { return PinCurrent(*pin); })))
    return kFail;
  const VersionStamp version = stamp.IsValid() ? stamp : StampOf(current);

  StoreWriter request = SnapshotRequest(selection, SnapshotMode::kRead, version);
  return Borrow(request, StoreOpcode::kReleaseSnapshot, [&](StoreReader& in) {
    const ResultCode result = readResult(in);
    StoreValues records = in.Values(GetForm());
    // The selection changes only after the whole answer has been read, so a failure leaves it as
    // it was.
    if (!in || result != kOk) return result;
    selection.records = std::move(records);
    selection.stamp = version;
    return kOk;
  });
}

// Takes the selection to the version that the master answers with and, for kLast, lists the keys
// that changed. With a heap the current version is usually read in place, so a selection that is
// already there ends without a request.
ResultCode ClientStore::Move(KeySelection& selection, SnapshotMode mode, StoreKeys& changed) {
  // Observers ask all the time, and mostly nothing has happened.
  if (mode == SnapshotMode::kLast && open_ && GetHeap() && selection.stamp == GetCurrent())
    return kNothingDone;

  StoreWriter request = SnapshotRequest(selection, mode, selection.stamp);
  return Borrow(request, StoreOpcode::kReleaseSnapshot, [&](StoreReader& in) {
    const ResultCode result = readResult(in);
    const VersionStamp stamp = in.RawStamp();
    if (result != kOk) return result;
    // The master sends a count and keys for kLast only; in the other modes the records follow at
    // once.
    StoreKeys keys(mode == SnapshotMode::kLast ? in.Count<std::uint32_t>(sizeof(StoreKey)) : 0);
    for (StoreKey& key : keys) key = in.Get<StoreKey>();
    StoreValues records = in.Values(GetForm());
    if (!in) return kFail;

    // Merging adds only the keys that the answer lacks. An answer of {1: new} and our {1: old, 2:
    // x} give {1: new, 2: x}; merged the other way round, the old record would win.
    records.merge(selection.records);  // What the answer leaves out has not changed.
    selection.records = std::move(records);
    selection.stamp = stamp;
    changed = std::move(keys);
    return kOk;
  });
}

}  // namespace QZ
