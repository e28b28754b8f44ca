/*
 * Keeps the state of one peer in a record that copies of a `Client` share, and limits how much
 * undispatched input strangers may pile up. Marks and the close state are atomics, while
 * transport, identity and names change under the record's mutex. Input is counted against the
 * peer's own bound and against a joint one for the process; each pauses reading past its bound and
 * resumes at half of it. The close state only moves forward, and the move away from open closes
 * the transport.
 */
#include "engine/client.h"

#include <utility>
#include <vector>

#include "auth/connection_infos.h"
#include "engine/output.h"
#include "transport/stranger_bounds.h"

namespace QZ {

Client::Client() : Client(kUnassignedClientId, CloseState::kClosing) {}

Client::Client(ClientId id, CloseState state) : record_(std::make_shared<Record>()) {
  record_->id = id;
  record_->state = state;
}

Client Client::Create(ClientId id, std::shared_ptr<Output> transport) {
  Client client(id, CloseState::kOpen);
  client.record_->transport = std::move(transport);
  return client;
}

Client Client::CreateAccepted(std::shared_ptr<Output> transport) {
  Client client = Create(kAnonymousClientId, std::move(transport));
  client.record_->accepted = true;
  // Worked out from the transport just installed, and once only. Neither this flag nor `accepted`
  // is atomic, so both are set before the handle is given to anyone else.
  client.record_->stranger = client.IsWebSocket();
  return client;
}

void Client::SetIdentity(ClientId id, const UniqueName& name, const NodeUid& self) const {
  const std::lock_guard lock(record_->mutex);
  // `GetId` reads the id without the mutex, so another thread may see the new id a moment before
  // the new channel and peer.
  record_->id = id;
  record_->channelUid = name.GetChannelUid();
  if (record_->originChannelUid == ChannelUid::undefined) record_->originChannelUid = record_->channelUid;
  record_->peerUid = name.GetPeerUid(self);
}

ChannelUid Client::GetChannelUid() const {
  const std::lock_guard lock(record_->mutex);
  return record_->channelUid;
}

ChannelUid Client::GetOriginChannelUid() const {
  const std::lock_guard lock(record_->mutex);
  return record_->originChannelUid;
}

std::optional<NodeUid> Client::GetPeerUid() const {
  const std::lock_guard lock(record_->mutex);
  return record_->peerUid;
}

UniqueName Client::GetUniqueName(const NodeUid& self) const {
  const std::lock_guard lock(record_->mutex);
  // One lock covers both parts, so the name never mixes the channel of one identity with the peer
  // of another.
  return UniqueName::From(record_->channelUid, self, record_->peerUid);
}

void Client::SetGroup(std::weak_ptr<ClientGroup> group) const {
  const std::lock_guard lock(record_->mutex);
  record_->group = std::move(group);
}

std::shared_ptr<ClientGroup> Client::GetGroup() const {
  const std::lock_guard lock(record_->mutex);
  return record_->group.lock();
}

std::shared_ptr<ConnectionInfos> Client::GetConnectionInfos() const {
  const std::lock_guard lock(record_->mutex);
  return record_->infos;
}

void Client::SetConnectionInfos(std::shared_ptr<ConnectionInfos> infos) const {
  // Installed before the mark is set, so that a thread which sees the peer authenticated finds the
  // identity. `ClearConnectionInfos` goes the other way round for the same reason.
  SetConnectionInfosRaw(std::move(infos));
  MarkAuthenticated();
}

void Client::SetConnectionInfosRaw(std::shared_ptr<ConnectionInfos> infos) const {
  const std::lock_guard lock(record_->mutex);
  // The swap hands the old identity to the parameter, which is destroyed after the lock is
  // released. `SetTransport` does the same with the old transport.
  record_->infos.swap(infos);
}

void Client::ReplaceConnectionInfos(const std::string& keywardUrl) const {
  SetConnectionInfosRaw(std::make_shared<ConnectionInfos>(keywardUrl));
}

void Client::ClearConnectionInfos() const {
  record_->authenticated = false;
  SetConnectionInfosRaw(nullptr);
}

std::shared_ptr<Output> Client::GetTransport() const {
  const std::lock_guard lock(record_->mutex);
  // The caller gets its own reference and uses it without the mutex, so the transport outlives a
  // replacement made during the call.
  return record_->transport;
}

void Client::SetTransport(std::shared_ptr<Output> transport) const {
  const std::lock_guard lock(record_->mutex);
  record_->transport.swap(transport);
  record_->stopAnnounced = false;
}

bool Client::IsLocal() const {
  const auto transport = GetTransport();
  return !transport || transport->IsLocal();
}

/// Pauses past the bound and resumes below half of it. Whoever changes the pause looks at the count again
/// after it has changed it, and whoever changes the count looks at the pause after that, so that the last of
/// them leaves the pause as the count wants it.
void Client::CountStrangersInput(std::int64_t bytes) const {
  constexpr std::int64_t kBound = StrangerBounds::kUndispatchedBytes;
  // The answer depends on the present state, which keeps a count near the bound from toggling the
  // pause. With a bound of 100, reading pauses at 101, is still paused at 51 and resumes at 50.
  const auto wanted = [](std::int64_t count, bool paused) { return count > (paused ? kBound / 2 : kBound); };
  const std::int64_t count = record_->undispatched.fetch_add(bytes) + bytes;
  // Spares the mutex in the usual case, where the pause already suits the count.
  if (wanted(count, record_->inputPaused) == record_->inputPaused) return;

  const std::lock_guard lock(record_->mutex);
  for (bool paused = record_->inputPaused; wanted(record_->undispatched, paused) != paused;) {
    paused = !paused;
    record_->inputPaused = paused;
    // Called with the record's mutex held, so `PauseReading` must not call back into a `Client`
    // method that locks the same record.
    if (record_->transport) record_->transport->PauseReading(ReadPause::kInput, paused);
  }
}

/// What all strangers of the process have sent and that waits to be dispatched, and those of them that are
/// paused for it. A pauser marks that some may be paused before it looks at the count, under the mutex, so
/// that whoever later takes the count under half sees the mark and resumes them.
struct Client::Crowd {
  static constexpr std::int64_t kBound = StrangerBounds::kCrowdUndispatchedBytes;
  static constexpr std::int64_t kResumeAt = kBound / 2;

  std::atomic<std::int64_t> undispatched = 0;
  std::atomic<bool> mayHavePaused = false;
  std::mutex mutex;  ///< Guards what follows.
  std::vector<std::weak_ptr<Record>> paused;

  static Crowd& Get() {
    static Crowd crowd;
    return crowd;
  }

  /// Whether it has paused the record.
  bool Pause(const std::shared_ptr<Record>& record) {
    const std::lock_guard lock(mutex);
    mayHavePaused = true;
    if (undispatched <= kBound) {
      // The count has fallen in the meantime, so the mark goes back to what the list says; left
      // set, it would send later callers to the mutex for nothing.
      mayHavePaused = !paused.empty();
      return false;
    }
    // The exchange keeps a record from entering the list twice. The result is true even if it was
    // paused already.
    if (!record->crowdPaused.exchange(true)) paused.push_back(record);
    return true;
  }

  /// Those that it no longer holds paused.
  std::vector<std::weak_ptr<Record>> TakeResumed() {
    const std::lock_guard lock(mutex);
    // Looked at again under the mutex, since more input may have arrived after the caller read its
    // count.
    if (undispatched > kResumeAt) return {};
    mayHavePaused = false;
    for (const auto& weak : paused)
      if (const auto record = weak.lock()) record->crowdPaused = false;
    return std::exchange(paused, {});
  }
};

void Client::CountCrowdInput(std::int64_t bytes) const {
  Crowd& crowd = Crowd::Get();
  const std::int64_t count = crowd.undispatched.fetch_add(bytes) + bytes;
  if (bytes > 0 && count > Crowd::kBound) {
    // The peer that sends while the joint count is over the bound is the one paused, however
    // little it sent itself. With a joint bound of 1000, 990 waiting and 20 more, the count of
    // 1010 pauses it; the paused peers resume at 500.
    if (crowd.Pause(record_)) ApplyCrowdPause(*record_);
  } else if (bytes < 0 && count <= Crowd::kResumeAt && crowd.mayHavePaused) {
    // The list is taken out first and applied here, so the crowd's mutex is never held together
    // with a record's.
    for (const auto& weak : crowd.TakeResumed())
      if (const auto record = weak.lock()) ApplyCrowdPause(*record);
  }
}

bool Client::HoldBackForCrowd() const {
  if (!record_->stranger || record_->crowdPaused || !AreStrangersCrowded()) return false;
  // The count may have dropped since the test above; `Pause` decides under its mutex, and on false
  // the peer may be read.
  if (!Crowd::Get().Pause(record_)) return false;
  ApplyCrowdPause(*record_);
  return true;
}

bool Client::AreStrangersCrowded() { return Crowd::Get().undispatched > Crowd::kBound; }

void Client::PauseForLogin(bool paused) const {
  const std::lock_guard lock(record_->mutex);
  if (record_->transport) record_->transport->PauseReading(ReadPause::kLogin, paused);
}

/// Whoever changes the wish applies it afterwards, so that the last to apply leaves the transport as wished.
void Client::ApplyCrowdPause(Record& record) {
  const std::lock_guard lock(record.mutex);
  if (record.transport) record.transport->PauseReading(ReadPause::kStrangersInput, record.crowdPaused);
}

bool Client::IsWebSocket() const {
  const auto transport = GetTransport();
  return transport && transport->IsWebSocket();
}

std::string Client::GetPeerAddress() const {
  const auto transport = GetTransport();
  return transport ? transport->GetPeerAddress() : std::string();
}

std::string Client::GetPeerSource() const {
  const auto transport = GetTransport();
  return transport ? transport->GetPeerSource() : std::string();
}

void Client::SetPeerAddress(std::string_view address) const {
  if (const auto transport = GetTransport()) transport->SetPeerAddress(address);
}

void Client::Interrupt() const {
  if (const auto transport = GetTransport()) transport->Interrupt();
}

double Client::GetLastActivityTime() const {
  const auto transport = GetTransport();
  return transport ? transport->GetLastActivityTime() : 0;
}

Client::CloseState Client::Close() const {
  CloseState previous = CloseState::kOpen;
  // Only an open record changes; otherwise `previous` receives the state found, and the transport
  // is left alone. A result of `kOpen` thus tells the caller that this call did the closing.
  if (!record_->state.compare_exchange_strong(previous, CloseState::kClosing)) return previous;
  if (const auto transport = GetTransport()) transport->Close();
  return previous;
}

Client::CloseState Client::Finish() const {
  // Sets closed from whichever state it finds. After a `Close` it returns `kClosing` and does not
  // close the transport a second time.
  const CloseState previous = record_->state.exchange(CloseState::kClosed);
  if (previous != CloseState::kOpen) return previous;
  if (const auto transport = GetTransport()) transport->Close();
  return previous;
}

}  // namespace QZ
