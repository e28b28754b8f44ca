/*
 * Answers the requests of connected clients out of the local store. Each connection holds one
 * numbered slot, and requests that pin or change something name it. Fields must be read in the
 * order in which the client wrote them; a bad field fails the reader, which is tested before the
 * contents are read or changed. Reads go straight to the store, while puts and commits go through
 * replication. Records answered by reference stay pinned in the slot until the client releases
 * them, gets others in their place or leaves.
 */
#include "store/client_requests.h"

#include <algorithm>

#include "system/shared_memory_heap.h"

namespace QZ {
namespace {

// The slot goes along only when the client wants the stamp back: it then counts on its pin at the
// master having been moved back to that version, if need be.
std::optional<std::uint32_t> onlyIf(bool wanted, std::uint32_t slot) {
  return wanted ? std::optional(slot) : std::nullopt;
}

// When a stamp is wanted, it is the whole answer to a change that succeeded, with no result code
// in front. The client reads the stamp first and relies on that.
ResultCode answerChange(const StoreRequest& request, const AppliedChange& change, bool wantStamp) {
  if (failed(change.result) || !wantStamp) return change.result;
  return request.Answer(StoreWriter(StoreOpcode::kResult).RawStamp(change.stamp));
}

}  // namespace

// Null comes only with a failed reader, so a handler that has tested the reader may use the
// pointer untested. The pointer leads into `slots_`: other slots may come and go, but Release of
// this one ends it.
ClientRequests::Slot* ClientRequests::ReadSlot(StoreRequest& request) {
  request.in.Align(4);
  const auto slot = slots_.find(request.in.Get<std::uint32_t>());
  if (slot == slots_.end() || slot->second.client != request.channel.GetId()) request.in.Fail();
  return request.in ? &slot->second : nullptr;
}

ValueForm ClientRequests::ReadForm(StoreReader& in) const {
  const ValueForm form = in.Form();
  if (form == ValueForm::kByReference && !store_.GetHeap()) in.Fail();
  return form;
}

void ClientRequests::Release(std::uint32_t number) {
  // Taken out whole, because the client's id is still needed to clear `slotOf_`. What the slot has
  // pinned goes with the node when this method returns.
  const auto slot = slots_.extract(number);
  if (!slot) return;
  slotOf_.erase(slot.mapped().client);
  replication_.SetClientVersion(number, {});
}

void ClientRequests::OnConnectionEnded(const ChannelId& connection) {
  if (const auto slot = slotOf_.find(connection); slot != slotOf_.end()) Release(slot->second);
}

ResultCode ClientRequests::HandleConnect(StoreRequest& request) {
  const Channel& channel = request.channel;
  // A request kept during a meeting may be handled after its connection has gone.
  if (channel.GetStatus() == Status::kClosed || channel.IsInterrupted()) return kFail;
  // An existing entry keeps its number, so the counter moves on only for a new connection. The
  // first client gets 0 and the second 1; when the first connects again, it gets 0 once more.
  const auto [held, isNew] = slotOf_.try_emplace(channel.GetId(), nextSlot_);
  const std::uint32_t slot = held->second;
  if (isNew) slots_.emplace(nextSlot_++, Slot{slot, held->first});

  const StoreHeap& heap = store_.GetHeap();
  StoreWriter answer(StoreOpcode::kConnect);
  answer.Put(slot).Put<std::uint32_t>(heap ? heap->GetSeed() : 0);
  // By reference, the client can open the version record itself and read the current version from
  // it without a request.
  answer.Value(store_.LockShared()->GetVersionRecord(), heap ? ValueForm::kByReference : ValueForm::kInline);
  return request.Answer(answer.Masters(store_.GetMasters()).KeySpaceMap(store_.GetMasters()));
}

ResultCode ClientRequests::HandleDisconnect(StoreRequest& request) {
  const Slot* slot = ReadSlot(request);
  if (!slot) return kFail;
  Release(slot->number);
  return kOk;
}

ResultCode ClientRequests::HandleReleaseValue(StoreRequest& request) {
  if (Slot* slot = ReadSlot(request)) slot->pinnedValue = {};
  return request.in.GetResult();
}

ResultCode ClientRequests::HandleReleaseSnapshot(StoreRequest& request) {
  if (Slot* slot = ReadSlot(request)) slot->pinnedSnapshot.clear();
  return request.in.GetResult();
}

ResultCode ClientRequests::HandleGet(StoreRequest& request) {
  StoreReader& in = request.in;
  const ValueForm form = ReadForm(in);
  Slot* slot = ReadSlot(request);
  const VersionStamp stamp = in.HeaderStamp();
  const auto key = in.Get<StoreKey>();
  if (!in) return kFail;
  // A request that the peers hold gets no answer here; kOk only says that it has been dealt with.
  if (peers_.HoldReader(request, stamp.counter)) return kOk;

  const LocalStore::Reading contents = store_.LockShared();
  const std::optional<StoreValue> found = contents->Lookup(key, contents->ClampToOldest(stamp));
  const StoreValue record = found.value_or(StoreValue());
  // Three cases: nothing found gives kFail, a record without a value kNothingDone, and one with a
  // value kOk.
  const ResultCode result = !found ? kFail : record.HasValue() ? kOk : kNothingDone;
  // Pinned before the answer leaves, as the client opens the record from the reference and sends
  // its release only afterwards.
  if (form == ValueForm::kByReference) slot->pinnedValue = record;
  return request.Answer(
      StoreWriter(StoreOpcode::kResult).Put(result).Put(form == ValueForm::kInline).Value(record, form));
}

ResultCode ClientRequests::HandlePut(StoreRequest& request) {
  StoreReader& in = request.in;
  const bool wantStamp = in.Flag();
  const ValueForm form = ReadForm(in);
  const Slot* slot = ReadSlot(request);
  const auto key = in.Get<StoreKey>();
  StoreValue value = in.Value(form);
  // A delete arrives as a tombstone, which is a record too, so an empty one is an error.
  if (!value) in.Fail();
  if (!in) return in.GetResult();
  return answerChange(request, replication_.Put(key, std::move(value), onlyIf(wantStamp, slot->number)),
                      wantStamp);
}

ResultCode ClientRequests::HandleCommit(StoreRequest& request) {
  StoreReader& in = request.in;
  const bool replaceAll = in.Flag();
  const bool wantStamp = in.Flag();
  const ValueForm form = ReadForm(in);
  const Slot* slot = ReadSlot(request);
  StoreValues changes = in.Values(form);
  // One empty record refuses the whole commit before anything has been applied.
  if (std::any_of(changes.begin(), changes.end(), [](const auto& change) { return !change.second; }))
    in.Fail();
  if (!in) return in.GetResult();
  return answerChange(request,
                      replication_.Commit(std::move(changes), replaceAll, onlyIf(wantStamp, slot->number)),
                      wantStamp);
}

ResultCode ClientRequests::HandleSnapshot(StoreRequest& request) {
  StoreReader& in = request.in;
  const auto mode = in.Get<SnapshotMode>();
  const bool allKeys = in.Flag();
  const ValueForm form = ReadForm(in);
  Slot* slot = ReadSlot(request);
  const VersionStamp stamp = in.HeaderStamp();
  KeySelection selection;
  // Nothing in the message says which of these follows; it results from mode, flag and form,
  // exactly as in ClientStore::SnapshotRequest. A move by reference brings the client's records, a
  // read of all keys brings nothing, and the other cases bring keys.
  if (mode != SnapshotMode::kRead && form == ValueForm::kByReference) {
    selection.records = in.Values(form);
  } else if (mode != SnapshotMode::kRead || !allKeys) {
    selection = KeySelection::Of(in.Keys());
  }
  if (!in) return in.GetResult();
  if (peers_.HoldReader(request, stamp.counter)) return kOk;

  selection.allKeys = allKeys;
  selection.keysOnly = form == ValueForm::kInline;
  selection.stamp = stamp;
  // The lock lasts for this statement only, so it is free again when FillSnapshot takes the shared
  // one.
  store_.Lock()->EnsureEntry(stamp);  // It may be another master's.
  return mode == SnapshotMode::kRead ? FillSnapshot(request, *slot, selection, form)
                                     : MoveSnapshot(request, *slot, selection, form, mode);
}

ResultCode ClientRequests::FillSnapshot(StoreRequest& request, Slot& slot, KeySelection& selection,
                                        ValueForm form) {
  const ResultCode result = selection.Fill(*store_.LockShared(), selection.stamp);
  StoreWriter answer(StoreOpcode::kResult);
  // Written before the next step moves the records out of the selection and into the slot.
  answer.Put(result).Values(selection.records, form);
  if (form == ValueForm::kByReference) slot.pinnedSnapshot = std::move(selection.records);
  return request.Answer(answer);
}

ResultCode ClientRequests::MoveSnapshot(StoreRequest& request, Slot& slot, KeySelection& selection,
                                        ValueForm form, SnapshotMode mode) {
  StoreKeys changed;
  const ResultCode result = store_.Move(selection, mode, changed);
  // The move may have ended at a newer version than the one the client came with, so the peers are
  // asked again, with its counter.
  if (result == kOk && peers_.HoldReader(request, selection.stamp.counter)) return kOk;

  StoreWriter answer(StoreOpcode::kResult);
  // The stamp is sent even on failure, then empty, because the client reads it before it looks at
  // the result. After anything but kOk it reads no further.
  answer.Put(result).RawStamp(failed(result) ? VersionStamp() : selection.stamp);
  if (result != kOk) return request.Answer(answer);
  if (mode == SnapshotMode::kLast) {
    answer.Put(static_cast<std::uint32_t>(changed.size()));
    for (const StoreKey key : changed) answer.Put(key);
  }
  // Inline, an empty record stands for a key that has not changed. It is left out, and the client
  // keeps the record it has.
  if (form == ValueForm::kInline)
    std::erase_if(selection.records, [](const auto& entry) { return !entry.second; });
  answer.Values(selection.records, form);
  if (form == ValueForm::kByReference) slot.pinnedSnapshot = std::move(selection.records);
  return request.Answer(answer);
}

ResultCode ClientRequests::HandleVersionReport(StoreRequest& request) {
  if (const bool fromMaster = request.in.Flag(); fromMaster)
    return replication_.HandlePeerVersionReport(request);
  const VersionStamp asked = request.in.HeaderStamp();
  const Slot* slot = ReadSlot(request);
  if (!slot) return kFail;
  // What is kept may be later than what was asked, when the older versions are gone. The same
  // stamp is stored and answered, so that both sides agree on it.
  const VersionStamp kept = store_.LockShared()->ClampToOldest(asked);
  replication_.SetClientVersion(slot->number, kept);
  return request.Answer(StoreWriter(StoreOpcode::kResult).RawStamp(kept));
}

ResultCode ClientRequests::HandleCreateKeys(StoreRequest& request) {
  StoreReader& in = request.in;
  const auto count = in.Get<std::uint64_t>();
  // The client writes a name only when it has one, so an answerable request may end after the
  // count.
  const std::string name = in.GetRemainingSize() > 0 ? in.String() : "";
  const std::optional<StoreKey> last = in ? store_.CreateKeys(count, name) : std::nullopt;
  return last ? request.Answer(StoreWriter(StoreOpcode::kKeysCreated).Put(*last)) : kFail;
}

ResultCode ClientRequests::HandleGetTimestamps(StoreRequest& request) {
  StoreReader& in = request.in;
  const bool hasKeys = in.Flag();
  const VersionStamp from = in.HeaderStamp();
  const VersionStamp to = in.HeaderStamp();
  const StoreKeys keys = hasKeys ? in.PortableKeys() : StoreKeys();
  if (!in) return kFail;

  std::vector<VersionStamp> versions;
  // Null means that no keys were given, which stays distinct from a list that was sent empty.
  const ResultCode result = store_.LockShared()->ListVersions(from, to, hasKeys ? &keys : nullptr, versions);
  StoreWriter answer(StoreOpcode::kResult);
  answer.Put(result);
  // The count goes out only with kOk, the one result after which the client reads on.
  if (result == kOk) answer.Put(static_cast<std::uint32_t>(versions.size()));
  for (const VersionStamp& version : versions) answer.RawStamp(version);
  return request.Answer(answer);
}

ResultCode ClientRequests::HandleGetOldest(StoreRequest& request) {
  return request.Answer(StoreWriter(StoreOpcode::kResult).RawStamp(store_.LockShared()->GetOldest()));
}

ResultCode ClientRequests::HandleGetVersionRecord(StoreRequest& request) {
  // One lock covers both stamps, so they belong to the same state.
  const LocalStore::Reading contents = store_.LockShared();
  return request.Answer(StoreWriter(StoreOpcode::kGetVersionRecord)
                            .RawStamp(contents->GetCurrent())
                            .RawStamp(contents->GetLastIssued()));
}

ResultCode ClientRequests::HandleSave(StoreRequest& request) {
  const std::string path = request.in.String();
  return request.in ? request.Answer(StoreWriter(StoreOpcode::kResult).Put(store_.Save(path))) : kFail;
}

ResultCode ClientRequests::HandleLoad(StoreRequest& request) {
  const std::string path = request.in.String();
  if (!request.in) return kFail;
  // Counted before the load, which may bring in masters that we did not know: with 2 before and 3
  // after, the new list is announced. The load's result plays no part, so masters added by a load
  // that then fails are announced too.
  const std::uint32_t known = store_.GetMasters().MasterCount();
  const ResultCode result = store_.Load(path);
  if (store_.GetMasters().MasterCount() > known) replication_.AnnounceMasters(StoreOpcode::kMastersUpdate);
  return request.Answer(StoreWriter(StoreOpcode::kResult).Put(result));
}

}  // namespace QZ
