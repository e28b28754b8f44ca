/*
 * Decodes each simple request from the request's reader, acts on the `LocalStore` and writes the
 * answer through a `StoreWriter`. Handlers that take arguments read them first and test the reader
 * once before acting on them, because a failed read does not stop the reads after it. Polling
 * callers and observers share one path: a selection keeps the version last seen, and
 * `writeChanges` moves it on and writes the difference. `observers_` ties the number a caller
 * chose to the store's own observer id, and has to stay in step with the store's observers.
 */
#include "store/simple_requests.h"

#include <fmt/format.h>

#include <utility>

#include <qz/core/environment.h>

namespace QZ {
namespace {

constexpr std::size_t kMinEntrySize = 16;

/// No keys at all stand for all keys.
KeySelection readSelection(StoreReader& in) {
  // The reader is not tested here, so callers must do it before using the selection: a list left
  // empty by a failed read would look like a request for all keys.
  const StoreKeys keys = in.Keys();
  KeySelection selection = KeySelection::Of(keys);
  selection.allKeys = keys.empty();
  selection.keysOnly = true;
  return selection;
}

/// Moves to the current version and writes its counter and the values that changed; false when none did.
/// The selection is left with keys alone.
bool writeChanges(StoreWriter& out, LocalStore& store, KeySelection& selection) {
  StoreKeys changed;
  store.Move(selection, SnapshotMode::kLast, changed);
  // Written after the move, because only then does the stamp hold the version reached, which the
  // caller can send back as its next starting point.
  out.Put(selection.stamp.counter);
  for (const StoreKey key : changed) out.Put(key).Value(selection.records[key]);
  // An observer keeps its selection from one run to the next, so records left here would stay held
  // in between.
  selection.ReleaseRecords();
  return !changed.empty();
}

}  // namespace

ResultCode SimpleRequests::HandlePing(StoreRequest& request) { return request.bytes.Empty() ? kOk : kFail; }

ResultCode SimpleRequests::HandleGetLatest(StoreRequest& request) {
  const auto key = request.in.Get<StoreKey>();
  if (!request.in) return kFail;
  Binary value;
  store_.Get(key, {}, value);
  return request.Answer(StoreWriter(StoreOpcode::kGetLatest).Bytes(value));
}

ResultCode SimpleRequests::HandleSnapshotLatest(StoreRequest& request) {
  KeySelection selection = readSelection(request.in);
  // The reader is tested first, so a malformed request never fills a snapshot.
  if (!request.in || failed(store_.Fill(selection, {}))) return kFail;
  StoreWriter answer(StoreOpcode::kSnapshotLatest);
  answer.Put(selection.allKeys).Put(selection.stamp.counter);
  for (const auto& [key, record] : selection.records) {
    // Deleted keys are left out, so a caller that asked for certain keys learns of a deletion by
    // the key's absence.
    if (record.HasValue()) answer.Put(key).Value(record);
  }
  return request.Answer(answer);
}

ResultCode SimpleRequests::HandleLastSimple(StoreRequest& request) {
  const VersionStamp since{request.in.Counter()};
  KeySelection selection = readSelection(request.in);
  if (!request.in) return kFail;
  // Set last, since `readSelection` builds a new selection. With `since` at 7 and the store at 9,
  // the answer holds 9 and the values of keys that changed in between.
  selection.stamp = since;
  StoreWriter answer(StoreOpcode::kLastSimple);
  // The result is not needed: with no changes, the answer still carries the counter.
  writeChanges(answer, store_, selection);
  return request.Answer(answer);
}

ResultCode SimpleRequests::HandlePutSimple(StoreRequest& request) { return ApplyEach(request.in, 1); }

ResultCode SimpleRequests::HandleCommitSimple(StoreRequest& request) {
  return ApplyEach(request.in, request.in.Count<std::uint32_t>(kMinEntrySize));
}

ResultCode SimpleRequests::ApplyEach(StoreReader& in, std::uint32_t count) {
  // Sized before any entry is read, so `count` has to be bounded by the caller.
  std::vector<std::pair<StoreKey, StoreValue>> changes(count);
  // Braces make C++ evaluate from left to right, so the key is read before the value; plain
  // function arguments would not promise that.
  for (auto& change : changes) change = {in.Get<StoreKey>(), in.Value()};
  // Tested before the lock is taken, so a request broken in its last entry applies none of the
  // earlier ones.
  if (!in) return in.GetResult();
  // Held until the method returns, so the changes go in under one lock, in the order of the
  // request.
  const LocalStore::Writing contents = store_.Lock();
  for (auto& [key, value] : changes) contents->ApplyOne(key, std::move(value));
  return kOk;
}

ResultCode SimpleRequests::HandleTranslateKeys(StoreRequest& request) {
  const StoreKeys keys = request.in.PortableKeys();
  return request.in ? request.Answer(StoreWriter(StoreOpcode::kTranslateKeys).Keys(keys)) : kFail;
}

ResultCode SimpleRequests::HandleCreateKeysList(StoreRequest& request) {
  StoreReader& in = request.in;
  const auto count = in.Get<std::uint64_t>();
  // The eight bytes after the count are not used, but the name starts behind them.
  in.Skip(sizeof(std::uint64_t));
  const std::string name = in.String();
  if (!in) return kFail;
  // Refused before any key is made, so that the store's key space is not spent on an answer never sent.
  if (count > kMaxListedKeys) {
    // The report is made once in the life of this object, the refusal each time.
    if (!std::exchange(reportedListBound_, true))
      report_(fmt::format("refuses to list more than {} new keys in one answer", kMaxListedKeys));
    return kFail;
  }
  const std::optional<StoreKey> last = store_.CreateKeys(count, name);
  if (!last) return kFail;
  StoreWriter answer(StoreOpcode::kCreateKeysList);
  answer.Put(count);
  // `CreateKeys` gives the last of a consecutive run: with 105 and a count of 3, this lists 103,
  // 104 and 105.
  for (StoreKey key = *last - count + 1; key <= *last; ++key) answer.Put(key);
  return request.Answer(answer);
}

ResultCode SimpleRequests::HandleGetIdentity(StoreRequest& request) {
  // Recorded traffic is to be the same on every machine.
  const std::optional<HypervisorAddress> identity =
      isEnvSet("QZ_RECORD_FILE") ? std::nullopt : store_.GetMasters().GetMaster(0);
  return request.Answer(
      StoreWriter(StoreOpcode::kGetIdentity).Identity(identity.value_or(HypervisorAddress())));
}

ResultCode SimpleRequests::HandleAddObserver(StoreRequest& request) {
  StoreReader& in = request.in;
  const bool allKeys = in.Flag();
  const auto id = in.Get<std::uint32_t>();
  const VersionStamp since{in.Counter()};
  const auto period = in.Get<double>();
  KeySelection selection = readSelection(in);
  // A closed channel gets no observer, since its notifications would have nowhere to go.
  if (!in || request.channel.GetStatus() == Status::kClosed) return kFail;
  selection.allKeys |= allKeys;
  selection.stamp = since;

  std::map<std::uint32_t, StoreObservers::Id>& own = observers_[request.channel.GetId()];
  // Repeating a number succeeds and keeps the first observer, with its period and keys. It is
  // tested before the bound, so a repeat also succeeds when the caller is at its limit.
  if (own.contains(id)) return kOk;
  if (own.size() >= kMaxObserversPerConnection) {
    if (!std::exchange(reportedObserverBound_, true))
      report_(fmt::format("refuses observers beyond {} for one connection", kMaxObserversPerConnection));
    return kFail;
  }
  // The lambda owns copies of the channel and the selection, and is mutable so that the
  // selection's stamp moves on with each run. The store is held by reference and must outlive the
  // observer.
  own[id] = store_.GetObservers().Add(period,
                                      [&store = store_, channel = request.channel, id, selection]() mutable {
                                        StoreWriter notification(StoreOpcode::kObserverNotification);
                                        // The number goes in ahead of the counter and values. A
                                        // run that finds no change sends nothing.
                                        if (!writeChanges(notification.Put(id), store, selection)) return;
                                        if (const std::optional<Binary> bytes = notification.Finish())
                                          channel.AnswerBinary(*bytes);
                                      });
  return kOk;
}

ResultCode SimpleRequests::HandleRemoveObserver(StoreRequest& request) {
  const auto id = request.in.Get<std::uint32_t>();
  const auto caller = observers_.find(request.channel.GetId());
  if (!request.in || caller == observers_.end()) return kFail;
  // Looked up among the caller's own observers only, so equal numbers on two channels do not
  // collide.
  const auto observer = caller->second.extract(id);
  if (!observer) return kFail;
  store_.GetObservers().Remove(observer.mapped());
  return kOk;
}

ResultCode SimpleRequests::HandleRemoveChannelObserver(StoreRequest& request) {
  return RemoveObserversOf(request.channel.GetId()) ? kOk : kFail;
}

bool SimpleRequests::RemoveObserversOf(const ChannelId& caller) {
  const auto removed = observers_.extract(caller);
  if (!removed) return false;
  for (const auto& [id, observer] : removed.mapped()) store_.GetObservers().Remove(observer);
  // `HandleRemoveObserver` can leave an empty inner map behind, so finding the caller does not
  // prove that it had observers.
  return !removed.mapped().empty();
}

}  // namespace QZ
