/*
 * Applies local changes to the store first and then broadcasts them, and merges what arrives from
 * peers under the stamp the sender gave it. Masters number each other differently, so messages
 * carry identities or portable stamps, which are turned into local positions on reading. Two pin
 * sets record which versions clients and peers still need. A rollback takes two rounds: a proposal
 * that stops writes and collects the oldest pending changes, then a decision or a withdrawal.
 * Requests that must wait are parked in `MasterPeers` and handled again from their first byte.
 */
#include "store/replication.h"

#include <algorithm>

#include "node/library_node.h"
#include "store/store_file.h"

namespace QZ {
namespace {

constexpr bool kFromMaster = true;

ResultCode answerRollback(const Channel& client, ResultCode result, const VersionStamp& keepFrom) {
  const std::optional<Binary> answer =
      StoreWriter(StoreOpcode::kResult).Put(result).RawStamp(keepFrom).Finish();
  return answer ? client.AnswerBinary(*answer) : kOutOfMemory;
}

/// Records from a peer that is behind us do not advance our version, and snapshots at `before` would take
/// themselves to be up to date.
void leaveVersion(VersionedContents& contents, const VersionStamp& before) {
  // With `before` at 10 and a merged change stamped 4, the merge asks only for 5, so this asks for
  // 11.
  contents.AdvanceTo({before.counter + 1});
}

}  // namespace

Replication::Replication(LibraryNode& node, LocalStore& store, MasterPeers& peers, HypervisorAddress identity)
    : node_(node),
      store_(store),
      masters_(store.GetMasters()),
      peers_(peers),
      identity_(std::move(identity)),
      clientPins_(store),
      masterPins_(store) {
  // Our own identity takes position 0 before any other can be learned. The meeting handlers rely
  // on this when they refuse a sender at 0.
  masters_.Learn({{0, identity_}});
}

ResultCode Replication::Join(const std::string& poolName) {
  return peers_.Join(poolName, StoreWriter(StoreOpcode::kHello).Masters(masters_),
                     StoreWriter(StoreOpcode::kGoodbye).Identity(identity_));
}

// ---- Meeting

std::optional<std::uint32_t> Replication::LearnMasters(StoreReader& in) {
  const MasterEntries entries = in.Masters();
  const std::uint32_t known = masters_.MasterCount();
  if (in && !masters_.Learn(entries)) in.Fail();
  // Compared by count rather than by the result of `Learn`, which may have added some masters
  // before it failed; messages waiting for those can go on.
  if (masters_.MasterCount() > known) peers_.OnMastersLearned();
  if (!in || entries.empty()) return std::nullopt;
  return masters_.FindMaster(entries.front().identity);
}

ResultCode Replication::HandleHello(StoreRequest& request) {
  const std::optional<std::uint32_t> sender = LearnMasters(request.in);
  if (!sender || *sender == 0) return kFail;
  peers_.OnGreeted(*sender, request.channel.GetId());

  // `HandleHelloAnswer` reads these parts in this order: masters, pinned version, identity,
  // contents. The masters come first because the stamp and the identity after them are resolved
  // through the table.
  StoreWriter answer(StoreOpcode::kHelloAnswer);
  answer.Masters(masters_).PortableStamp(clientPins_.GetPinned(), masters_).Identity(identity_);
  ContentsImage::Write(answer, *store_.LockShared());
  return request.Answer(answer);
}

ResultCode Replication::HandleHelloAnswer(StoreRequest& request) {
  StoreReader& in = request.in;
  // The result can be ignored: a failure stays in `in` and is checked below, and the sender is
  // read separately from its identity.
  LearnMasters(in);
  const VersionStamp pinned = in.PortableStamp();
  const std::uint32_t sender = in.KnownMaster();
  if (sender == 0) in.Fail();
  if (!in) return in.GetResult();

  masterPins_.Update(sender, pinned);
  // The keys in the image are in the sender's numbering, so reading it needs to know whose they
  // are.
  const HypervisorAddress origin = masters_.GetMaster(sender).value_or(HypervisorAddress());
  const ContentsImage image = ContentsImage::Read(in, &origin);
  // Taken before the merge, since `leaveVersion` needs the version that earlier snapshots may have
  // seen.
  const VersionStamp before = store_.LockShared()->GetCurrent();
  const ResultCode result = image.MergeInto(*store_.Lock());
  if (result == kOk) leaveVersion(*store_.Lock(), before);
  // Reached after a failed merge too, so that this peer does not stay awaited and keep requests
  // waiting for the meeting.
  peers_.OnAnswered(sender);
  AnnounceMasters(StoreOpcode::kHelloAnswer);
  return failed(result) ? kFail : kOk;
}

ResultCode Replication::HandleGoodbye(StoreRequest& request) {
  const std::uint32_t sender = request.in.KnownMaster();
  if (!request.in) return kFail;
  DropProposalsOf(request.channel.GetId());
  Dismiss(sender, request.channel.GetId());
  return kOk;
}

void Replication::OnConnectionEnded(const ChannelId& connection) {
  DropProposalsOf(connection);
  // One connection may have carried the greetings of several masters, and each is dismissed by
  // itself.
  for (const std::uint32_t master : peers_.GreetedOver(connection)) Dismiss(master, connection);
}

void Replication::Dismiss(std::uint32_t master, const ChannelId& connection) {
  // The empty stamp lifts the pin. A master that is already back over another connection keeps its
  // pin, since it still needs that version.
  if (peers_.OnLeft(master, connection)) masterPins_.Update(master, {});
}

void Replication::AnnounceMasters(StoreOpcode event) {
  EmitMasters(event);
  peers_.Broadcast(StoreWriter(StoreOpcode::kPeerMasters).Masters(masters_));
}

ResultCode Replication::HandlePeerMasters(StoreRequest& request) {
  LearnMasters(request.in);
  if (!request.in) return kFail;
  EmitMasters(StoreOpcode::kMastersUpdate);
  // Sent on as kMastersUpdate, whose handler tells only the clients. Another kPeerMasters would
  // make each receiver broadcast in turn without end.
  peers_.Broadcast(StoreWriter(StoreOpcode::kMastersUpdate).Masters(masters_).KeySpaceMap(masters_));
  return kOk;
}

ResultCode Replication::HandleMastersUpdate(StoreRequest& request) {
  LearnMasters(request.in);
  if (request.in) EmitMasters(StoreOpcode::kMastersUpdate);
  return request.in.GetResult();
}

void Replication::EmitMasters(StoreOpcode event) {
  Emit(StoreWriter(event).Masters(masters_).KeySpaceMap(masters_));
}

void Replication::Emit(StoreWriter& event) {
  // Resets go out under this event name as well as master tables; the opcode given to the writer
  // tells them apart. Nothing is emitted when the message could not be finished.
  if (const std::optional<Binary> bytes = event.Finish()) node_.EmitBinary(kAddMastersEvent, *bytes);
}

// ---- Changes

/// After a rollback a change would carry an old stamp here and a new one at the peers, which could then
/// disagree on who wins a conflict.
LocalStore::Writing Replication::LockForChange() {
  LocalStore::Writing contents = store_.Lock();
  // The stamp has to exceed every one issued before, even those a rollback took back. Without
  // peers nobody else could hold such a stamp, so the step is skipped.
  if (peers_.Any()) contents->AdvanceTo(contents->GetLastIssued());
  return contents;
}

// Pins the version for the slot and makes sure that the store has an entry for it, even when the
// change altered nothing.
void Replication::KeepForClient(std::uint32_t slot, const AppliedChange& change) {
  const bool moved = clientPins_.MoveBack(slot, change.stamp);
  store_.Lock()->EnsureEntry(change.stamp);
  // The peers learn of the pin with the change, so without one they have to be told.
  if (moved && !change.changed) ReportClientPins();
}

AppliedChange Replication::Put(StoreKey key, StoreValue value, std::optional<std::uint32_t> slot) {
  // The lock lasts for this statement only; `KeepForClient` takes it anew.
  const AppliedChange change = LockForChange()->ApplyOne(key, value);
  if (slot && succeeded(change.result)) KeepForClient(*slot, change);
  if (!change.changed || !peers_.Any()) return change;

  StoreWriter message(StoreOpcode::kReplicatedPut);
  // `HandleReplicatedPut` reads the same layout: deleted flag, pin flag, padding, counter, key,
  // identity. The stamp's master travels as an identity because our position for ourselves, 0,
  // means another master at the receiver.
  message.Put(!value.HasValue())
      .Put(slot.has_value())
      .Align(8)
      .Put(change.stamp.counter)
      .Put(key)
      .Identity(identity_);
  // A deletion sends no value; the receiver makes a tombstone from the first flag.
  if (value.HasValue()) message.Value(value);
  peers_.Replicate(message, change.stamp.counter);
  return change;
}

AppliedChange Replication::Commit(StoreValues changes, bool replaceAll, std::optional<std::uint32_t> slot) {
  const AppliedChange change = LockForChange()->ApplyBatch(changes, replaceAll);
  if (slot && succeeded(change.result)) KeepForClient(*slot, change);
  if (!change.changed || !peers_.Any()) return change;

  StoreWriter message(StoreOpcode::kReplicatedCommit);
  message.Put(slot.has_value()).Align(8).Put(change.stamp.counter).Identity(identity_).Values(changes);
  // The version stays pending until every peer has acknowledged it, which is what barriers and
  // rollbacks wait for.
  peers_.Replicate(message, change.stamp.counter);
  return change;
}

ResultCode Replication::HandleReplicatedPut(StoreRequest& request) {
  StoreReader& in = request.in;
  const bool deleted = in.Flag();
  const bool wantStamp = in.Flag();
  in.Align(8);
  const std::uint64_t counter = in.Counter();
  const auto key = in.Get<StoreKey>();
  const VersionStamp stamp{counter, in.KnownMaster()};
  return MergeChange(request, stamp, wantStamp, {{key, deleted ? in.Tombstone() : in.Value()}});
}

ResultCode Replication::HandleReplicatedCommit(StoreRequest& request) {
  StoreReader& in = request.in;
  const bool wantStamp = in.Flag();
  in.Align(8);
  // The braces guarantee evaluation from left to right, so the counter is read before the
  // identity, as it was written.
  const VersionStamp stamp{in.Counter(), in.KnownMaster()};
  return MergeChange(request, stamp, wantStamp, in.Values());
}

ResultCode Replication::MergeChange(StoreRequest& request, const VersionStamp& stamp, bool wantStamp,
                                    const StoreValues& changes) {
  const HypervisorAddress origin = masters_.GetMaster(stamp.master).value_or(HypervisorAddress());
  StoreValues translated;
  // Translated into a separate map, so that a key which cannot be translated fails the whole
  // change before any of it is merged.
  for (const auto& [key, value] : changes) translated[request.in.Translate(origin, key)] = value;
  // Zero is refused because `counter - 1` below would wrap to the largest value. For a rollback to
  // 7, a change stamped 7 looks for rollbacks up to 6 and passes, while one stamped 8 looks up to
  // 7 and waits.
  if (stamp.counter == 0) request.in.Fail();
  if (!request.in) return request.in.GetResult();
  // A change up to a rollback's target must pass: its master answers the proposal only once we have it.
  if (peers_.HoldForRollbacks(request, stamp.counter - 1)) return kOk;

  // Done only once the change is past the hold, since a held request runs through this method
  // again.
  if (wantStamp) masterPins_.MoveBack(stamp.master, stamp.Inclusive());
  // Held until the end, so that the whole change becomes visible as one version.
  const LocalStore::Writing contents = store_.Lock();
  const VersionStamp before = contents->GetCurrent();
  for (const auto& [key, value] : translated) {
    // The values take the sender's stamp, not one of ours, so that every master compares the same
    // stamps in a conflict.
    value.SetCreation(stamp);
    contents->MergeValue(key, value);
  }
  contents->AdvanceTo({stamp.counter + 1, stamp.master});
  leaveVersion(*contents, before);
  if (wantStamp) contents->EnsureEntry(stamp.Inclusive());
  return kOk;
}

ResultCode Replication::HandleBarrier(StoreRequest& request) {
  const bool peersToo = request.in.Flag();
  const VersionStamp stamp = request.in.HeaderStamp();
  if (!request.in) return kFail;
  if (peersToo && peers_.Any()) {
    // The ping has no opcode and changes nothing. Replicating it makes the barrier's version
    // pending, so the hold below lasts until each peer has acknowledged it and not just our own
    // earlier changes.
    StoreWriter ping;
    peers_.Replicate(ping, stamp.counter);
  }
  // Held as a ping, so that it merely ends when it is released.
  peers_.HoldReader({Binary(), request.channel, request.in}, stamp.counter);
  return kOk;
}

// ---- Pins

void Replication::SetClientVersion(std::uint32_t slot, const VersionStamp& stamp) {
  if (clientPins_.Update(slot, stamp)) ReportClientPins();
}

void Replication::ReportClientPins() {
  if (!peers_.Any()) return;
  // The flag tells a receiver that the stamp is in portable form.
  peers_.Broadcast(StoreWriter(StoreOpcode::kVersionReport)
                       .Put(kFromMaster)
                       .PortableHeaderStamp(clientPins_.GetPinned(), masters_)
                       .Identity(identity_));
}

ResultCode Replication::HandlePeerVersionReport(StoreRequest& request) {
  const VersionStamp stamp = request.in.PortableHeaderStamp();
  const std::uint32_t sender = request.in.KnownMaster();
  if (!request.in) return request.in.GetResult();
  masterPins_.Update(sender, stamp);
  // Our version must not lag behind one that the peer's clients still need.
  store_.Lock()->AdvanceTo(stamp);
  return kOk;
}

ResultCode Replication::HandleSetPersistent(StoreRequest& request) {
  const bool fromMaster = request.in.Flag();
  // A client shares our numbering of masters, so its stamp can be read as it is; a peer's has to
  // be translated.
  const VersionStamp stamp = fromMaster ? request.in.PortableHeaderStamp() : request.in.HeaderStamp();
  if (!request.in) return request.in.GetResult();
  // A peer may name a version that this store has not reached yet, so it catches up before the
  // entry is made.
  if (fromMaster) store_.Lock()->AdvanceTo(stamp);
  store_.Lock()->EnsureEntry(stamp);
  const ResultCode result = store_.SetPersistent(stamp);
  // Only a client's request is passed on, and with the master flag set, so the peers do not send
  // it round again.
  if (succeeded(result) && !fromMaster) {
    peers_.Broadcast(
        StoreWriter(StoreOpcode::kSetPersistent).Put(kFromMaster).PortableHeaderStamp(stamp, masters_));
  }
  return result;
}

// ---- Reset

ResultCode Replication::HandleReset(StoreRequest&) {
  ResetHere();
  // No callback is given, so the client gets its result without waiting for the peers to reset.
  peers_.Broadcast(StoreWriter(StoreOpcode::kPeerReset).Identity(identity_));
  return kOk;
}

ResultCode Replication::HandlePeerReset(StoreRequest& request) {
  // The position itself is not used; the read matters for its effect on `request.in`, which
  // decides whether the reset goes ahead.
  request.in.KnownMaster();
  if (request.in) ResetHere();
  return request.in.GetResult();
}

void Replication::ResetHere() {
  store_.Reset();
  // The pins outlast the contents, so both sets are applied again, and only after the store has
  // been emptied.
  clientPins_.PinAgain();
  masterPins_.PinAgain();
  StoreWriter event(StoreOpcode::kReset);
  Emit(event);
}

// ---- Rollback
// The master that is asked proposes it. Each peer stops its writes and names the oldest of its changes that
// is still on its way; changes from the oldest so named survive. The decision lets the writes go on.

ResultCode Replication::HandleRollback(StoreRequest& request) {
  StoreReader& in = request.in;
  const auto mode = in.Get<RollbackMode>();
  // A client's request carries a single stamp in our own numbering, so it branches off before the
  // portable stamps are read.
  if (mode == RollbackMode::kFromClient) return ProposeRollback(request);
  const VersionStamp target = in.PortableHeaderStamp();
  const VersionStamp keepFrom = in.PortableStamp();
  // The mode comes from the message as a raw value, so anything past the last known mode is
  // refused.
  if (!target.IsValid() || mode > RollbackMode::kWithdrawal) in.Fail();
  if (!in) return in.GetResult();
  return mode == RollbackMode::kProposal ? AcceptProposal(request, target)
                                         : ConcludeProposal(request, mode, target, keepFrom);
}

ResultCode Replication::RollbackHere(const VersionStamp& target, const VersionStamp& keepFrom) {
  const ResultCode result = store_.Lock()->Rollback(target, keepFrom);
  clientPins_.PinAgain();
  masterPins_.PinAgain();
  return result;
}

StoreWriter Replication::RollbackMessage(RollbackMode mode, const VersionStamp& target,
                                         const VersionStamp& keepFrom) const {
  StoreWriter message(StoreOpcode::kRollback);
  message.Put(mode).PortableHeaderStamp(target, masters_).PortableStamp(keepFrom, masters_);
  return message;
}

ResultCode Replication::ProposeRollback(StoreRequest& request) {
  const VersionStamp target = request.in.HeaderStamp();
  if (!request.in || !target.IsValid()) return kFail;
  // A held request starts over when it is released, so nothing may be registered or sent before
  // this line.
  if (peers_.HoldReader(request)) return kOk;
  if (!peers_.Any()) return answerRollback(request.channel, RollbackHere(target, {}), {});

  // Shared because the answers and the final callback use it after this method has returned. It
  // starts from our own oldest pending change.
  const auto lowest = std::make_shared<VersionStamp>(peers_.LowestPending());
  const auto onAnswer = [this, lowest](const Binary& answer) {
    BinaryReader source(answer);
    StoreReader in(source, masters_, store_.GetHeap());
    // If ours is 12 and the peers answer 9 and 15, the result is 9, and changes from 9 on survive
    // everywhere. An answer that cannot be read is passed over.
    if (const VersionStamp pending = in.PortableStamp(); in && masters_.IsEarlier(pending, *lowest))
      *lowest = pending;
  };
  // Writes wait from here until the peers have acknowledged the decision, when `DecideRollback`
  // ends it.
  peers_.BeginRollback(target.counter);
  StoreWriter proposal = RollbackMessage(RollbackMode::kProposal, target, *lowest);
  peers_.Broadcast(
      proposal, [this, target, lowest, client = request.channel] { DecideRollback(target, *lowest, client); },
      onAnswer);
  return kOk;
}

void Replication::DecideRollback(const VersionStamp& target, const VersionStamp& keepFrom,
                                 const Channel& client) {
  // Rolled back here first, because the result decides what the peers are told: after a failure
  // they only let their writes go on and keep their contents.
  const ResultCode result = RollbackHere(target, keepFrom);
  answerRollback(client, result, keepFrom);
  StoreWriter decision = RollbackMessage(
      succeeded(result) ? RollbackMode::kDecision : RollbackMode::kWithdrawal, target, keepFrom);
  // The client's request ends with its channel, once the peers have rolled back too.
  peers_.Broadcast(decision, [this, target, client] { peers_.EndRollback(target.counter); });
}

// With changes 18 and 23 pending and a target of 20, the proposal waits for 18 and is then
// answered with 23. A closed channel means that the proposer has gone, perhaps during that wait;
// registering then would stop writes with nobody left to conclude.
ResultCode Replication::AcceptProposal(StoreRequest& request, const VersionStamp& target) {
  // It does not wait for a rollback of ours, whose own proposal may be waiting at the sender.
  if (request.channel.GetStatus() == Status::kClosed || peers_.HoldForChanges(request, target.counter))
    return kOk;
  // Each entry here stands for one BeginRollback, and whoever removes it must call EndRollback
  // once.
  proposals_.push_back({request.channel.GetId(), target.counter});
  peers_.BeginRollback(target.counter);
  return request.Answer(StoreWriter().PortableStamp(peers_.LowestPending(), masters_));
}

ResultCode Replication::ConcludeProposal(StoreRequest& request, RollbackMode mode, const VersionStamp& target,
                                         const VersionStamp& keepFrom) {
  const ChannelId proposer = request.channel.GetId();
  const auto proposal = std::find_if(proposals_.begin(), proposals_.end(), [&](const Proposal& open) {
    return open.proposer == proposer && open.counter == target.counter;
  });
  if (proposal != proposals_.end()) {
    proposals_.erase(proposal);
    // This only moves the waiting requests to the released list. They are not handled here, so the
    // rollback below still comes before them.
    peers_.EndRollback(target.counter);
  }
  // A decision is carried out even when no matching proposal is open; only the release above
  // depends on finding one.
  if (mode == RollbackMode::kWithdrawal) return kOk;
  // The target may be a version that never had an entry in this store.
  store_.Lock()->EnsureEntry(target);
  return RollbackHere(target, keepFrom);
}

void Replication::DropProposalsOf(const ChannelId& proposer) {
  // The predicate runs exactly once for each element, so every dropped proposal ends its rollback
  // once.
  std::erase_if(proposals_, [&](const Proposal& proposal) {
    if (proposal.proposer == proposer) peers_.EndRollback(proposal.counter);
    return proposal.proposer == proposer;
  });
}

}  // namespace QZ
