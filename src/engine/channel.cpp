/*
 * Implements the counted handle through which a received message is answered, rejected,
 * interrupted or ended. Copies of a `Channel` share one `ChannelImpl`; the last of them to go
 * deletes it, and the destructor then sends the end of the request if the header still marks one.
 * Clearing the header is what passes that duty on, as `TakeRequestHeader` and `Release` do, so
 * that the end goes out once. Interrupts reach the object through the engine's registry, so it has
 * to leave the registry before it is deleted or reused.
 */
#include <utility>

#include <qz/auth/cas_session.h>
#include <qz/auth/channel_infos.h>
#include <qz/auth/credentials.h>
#include <qz/core/json/jostream.h>

#include "auth/connection_infos.h"
#include "engine/channel_impl.h"
#include "engine/engine.h"
#include "engine/interruption_impl.h"
#include "engine/interruption_registry.h"
#include "engine/pending_answers.h"

namespace QZ {
namespace {

bool isRequest(std::uint64_t header) { return HeaderWord::GetType(header) == HeaderType::kRequest; }

/// Whether messages can still go to the channel's peer.
bool isOpen(const ChannelImpl* channel) {
  return channel != nullptr && !channel->GetEngine().IsStopped() && !channel->GetClient().IsClosing();
}

std::shared_ptr<ConnectionInfos> identityOf(const ChannelImpl* channel) {
  return channel != nullptr ? channel->GetClient().GetConnectionInfos() : nullptr;
}

}  // namespace

Channel ChannelImpl::Create(Engine& engine, Client sender, std::uint64_t header, TraceContext trace) {
  Channel channel;
  // The count starts at 1, so this handle adopts the new object without an increment.
  // `shared_from_this` needs an engine that a shared pointer already owns.
  channel.impl_ = new ChannelImpl(engine.shared_from_this(), std::move(sender), header, std::move(trace));
  return channel;
}

ChannelImpl::ChannelImpl(std::shared_ptr<Engine> engine, Client sender, std::uint64_t header,
                         TraceContext trace)
    : header_(header), engine_(std::move(engine)), client_(std::move(sender)), trace_(std::move(trace)) {}

ChannelImpl::~ChannelImpl() {
  const std::uint64_t header = header_;
  if (!isRequest(header)) return;
  const std::uint32_t number = HeaderWord::GetNumber(header);
  // An interrupt that still finds the channel here meets a count of zero, for which `TryShare`
  // gives an empty handle.
  engine_->GetInterruptionRegistry().Unregister(*this, number);
  SendEndOfRequest(number);
}

void ChannelImpl::SendEndOfRequest(std::uint32_t number) {
  if (engine_->IsStopped()) return;
  std::uint64_t end = HeaderWord::Make(true, number, HeaderType::kEndOfRequest);
  engine_->RecordSentIfMonitoring(client_, end, Binary());
  engine_->QueueOutgoing(client_, end, Binary());
}

void ChannelImpl::Release(Channel& channel) {
  ChannelImpl* impl = channel.impl_;
  const std::uint64_t header = impl != nullptr ? impl->header_.load() : 0;
  // When others hold the channel, only our handle is dropped, and the last of theirs ends the
  // request from the destructor. The acquire pairs with the decrement in `~Channel`, so that what
  // a departed handle wrote is seen here.
  if (!isRequest(header) || impl->references_.load(std::memory_order_acquire) != 1) {
    channel = Channel();
    return;
  }
  // Besides copies of ours, of which there are none, only the registry gives out handles, to an interrupt.
  // Once out of it, the channel gains none, and one that an interrupt took is marked before it goes, which
  // `TryReuse` sees.
  const std::uint32_t number = HeaderWord::GetNumber(header);
  impl->engine_->GetInterruptionRegistry().Unregister(*impl, number);
  if (impl->references_.load(std::memory_order_acquire) != 1) {
    channel = Channel();
    return;
  }
  // Cleared first, so that neither the destructor nor a second `Release` sends the end again. The
  // zero also lets `TryReuse` accept the channel.
  impl->header_.store(0, std::memory_order_relaxed);
  impl->SendEndOfRequest(number);
}

bool ChannelImpl::TryReuse(Channel& channel, const Client& sender, std::uint64_t header,
                           TraceContext& trace) {
  ChannelImpl* impl = channel.impl_;
  if (impl == nullptr || impl->references_.load(std::memory_order_acquire) != 1) return false;
  if (impl->client_ != sender) return false;
  // Reuse would lose the end that a pending request is owed, or carry an old interrupt over to the
  // next message.
  if (isRequest(impl->header_) || impl->reason_ != InterruptReason::kNone) return false;
  if (!impl->chained_.empty()) return false;
  impl->header_.store(header, std::memory_order_relaxed);
  // Skipped when both are empty; otherwise even an empty new trace has to replace the old one.
  if (trace.IsPresent() || impl->trace_.IsPresent()) impl->trace_ = std::move(trace);
  return true;
}

Channel ChannelImpl::TryShare() {
  Channel channel;
  for (std::uint32_t count = references_; count > 0 && channel.impl_ == nullptr;) {
    // Raises the count only from a value above zero, since a plain increment could revive an
    // object that is being deleted. A count of 2 becomes 3; if another thread changes it first,
    // `count` is reloaded and the loop tries again, or gives up at 0.
    if (references_.compare_exchange_weak(count, count + 1)) channel.impl_ = this;
  }
  return channel;
}

void ChannelImpl::MakeInterruptible() {
  engine_->GetInterruptionRegistry().Register(*this, HeaderWord::GetNumber(header_));
}

std::uint64_t ChannelImpl::TakeRequestHeader() {
  // The exchange gives the request to one caller: a second call gets 0 and has nothing to
  // withdraw.
  const std::uint64_t header = header_.exchange(0);
  if (isRequest(header)) {
    engine_->GetInterruptionRegistry().Withdraw(*this, HeaderWord::GetNumber(header));
  }
  return header;
}

void ChannelImpl::MarkInterrupted(InterruptReason reason) {
  std::vector<std::shared_ptr<InterruptionImpl>> chained;
  {
    const std::lock_guard lock(mutex_);
    reason_ = reason;
    chained.swap(chained_);
  }
  // Fired after the lock is released, since an interruption that chained another one to this
  // channel would otherwise wait for a mutex that its own thread holds.
  for (const auto& interruption : chained) interruption->Interrupt();
}

void ChannelImpl::AddChainedInterruption(std::shared_ptr<InterruptionImpl> interruption) {
  {
    const std::lock_guard lock(mutex_);
    // Under the lock there are two cases: chained before the reason is set, it is found by
    // `MarkInterrupted`; chained after, it is fired below. Without the lock it could join the list
    // just after that was emptied, and stay unfired.
    if (reason_ == InterruptReason::kNone) return chained_.push_back(std::move(interruption));
  }
  interruption->Interrupt();
}

// The received header decides what is sent: a request numbered 7 gets answer 7, an answer numbered
// 7 gets a further request 7, and anything else gets a message without a number. `kOk` means
// queued, not delivered.
ResultCode ChannelImpl::Answer(const Binary& payload) {
  const std::uint64_t received = header_;
  const std::uint32_t number = HeaderWord::GetNumber(received);
  std::uint64_t header = HeaderWord::Make(payload.IsBinary());
  if (isRequest(received)) {
    header = HeaderWord::Make(payload.IsBinary(), number, HeaderType::kAnswer);
  } else if (HeaderWord::GetType(received) == HeaderType::kAnswer) {
    // The waiter has to exist before the request is queued, or a quick answer could arrive with
    // nobody waiting for it.
    engine_->GetPendingAnswers().AddWaiter(number);
    header = HeaderWord::Make(payload.IsBinary(), number, HeaderType::kRequest);
  }
  engine_->RecordSentIfMonitoring(client_, header, payload);
  engine_->QueueOutgoing(client_, header, payload, trace_);
  return kOk;
}

Channel::Channel(const Channel& other) : impl_(other.impl_) {
  if (impl_ != nullptr) impl_->references_.fetch_add(1, std::memory_order_relaxed);
}

Channel::Channel(Channel&& other) noexcept : impl_(std::exchange(other.impl_, nullptr)) {}

// `other` is already a handle of its own, so the swap leaves the old object to its destructor, and
// assigning a channel to itself does no harm.
Channel& Channel::operator=(Channel other) noexcept {
  std::swap(impl_, other.impl_);
  return *this;
}

Channel::~Channel() {
  // Acquire and release make what the other handles wrote visible to the thread that takes the
  // count from 1 to 0 and deletes.
  if (impl_ != nullptr && impl_->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) delete impl_;
}

ResultCode Channel::AnswerText(const Message& answer) const { return AnswerBinary(answer); }

ResultCode Channel::AnswerBinary(const Binary& answer) const {
  return isOpen(impl_) ? impl_->Answer(answer) : kFail;
}

ResultCode Channel::Reject() const { return Reject(ZRTUnicodeString()); }

ResultCode Channel::Reject(const ZRTUnicodeString& reason) const {
  if (impl_ == nullptr) return kFail;
  const Client& client = impl_->client_;
  Engine& engine = *impl_->engine_;
  // Closes the peer even when the engine has stopped. The call that finds it open goes on to post
  // the notice; one that finds it closing still succeeds, and one that finds it closed fails.
  const Client::CloseState previous = client.Finish();
  if (previous == Client::CloseState::kClosed) return kFail;
  if (previous == Client::CloseState::kClosing || engine.IsStopped()) return kOk;

  JSON::JOStream notice;
  notice.Add("_", "clientRejected");
  if (const StringView text = reason; !text.empty()) notice.Add("reason", text);
  client.WriteId(notice);
  engine.PostText(notice.ToMessage());
  return kOk;
}

ResultCode Channel::PushFrontInput(Results* results, const Binary& payload) const {
  return isOpen(impl_) ? impl_->engine_->PushFrontInput(impl_->client_, results, payload) : kFail;
}

Status Channel::GetStatus() const {
  return isOpen(impl_) && impl_->client_.IsIdentified() ? Status::kConnected : Status::kClosed;
}

ChannelId Channel::GetId() const {
  if (impl_ == nullptr) return {};
  return {impl_->engine_.get(), impl_->client_.GetId(), impl_->client_.GetChannelUid()};
}

bool Channel::IsWebSocket() const { return impl_ != nullptr && impl_->client_.IsWebSocket(); }

const TraceContext& Channel::GetTraceContext() const {
  // The reference points into the shared object: it lasts while some handle does, and `TryReuse`
  // may overwrite what it refers to.
  return impl_ != nullptr ? impl_->trace_ : TraceContext::none;
}

ChannelInfos Channel::GetInfos() const {
  const auto identity = identityOf(impl_);
  return identity ? ChannelInfos(*identity) : ChannelInfos();
}

ResultCode Channel::GetCredentials(Credentials& credentials) const {
  const auto shared = identityOf(impl_);
  if (!shared) return kFail;
  // The look-up writes to the identity, which other threads may be reading.
  const ConnectionInfos identity = *shared;
  if (identity.StdKeywardURL().empty()) return kFail;
  credentials = Credentials(identity);
  return kOk;
}

std::unique_ptr<CASSession> Channel::RequestCASSessionBySecret() const {
  const auto identity = identityOf(impl_);
  return identity ? ConnectionInfos(*identity).RequestCASSessionBySecret() : nullptr;
}

bool Channel::IsInterrupted() const {
  if (impl_ == nullptr) return false;
  // A stop is noticed by polling: the call that sees it marks the channel, replacing any earlier
  // reason, and fires what is chained.
  if (impl_->engine_->IsStopRequested() || impl_->client_.HasAnnouncedStop()) {
    impl_->MarkInterrupted(InterruptReason::kStopping);
  }
  return impl_->reason_ != InterruptReason::kNone;
}

InterruptReason Channel::GetInterruptedReason() const {
  // Reports what has been marked and, unlike `IsInterrupted`, does not look for a stop.
  return impl_ != nullptr ? impl_->reason_.load() : InterruptReason::kNone;
}

Interruption Channel::GetChainedInterrupt() const {
  return impl_ != nullptr ? InterruptionImpl::CreateChained(*impl_) : Interruption();
}

// Ids compare by engine and client, so the channels of two messages from one peer are equal, as
// are two default-constructed ones.
bool Channel::operator==(const Channel& other) const { return GetId() == other.GetId(); }
bool Channel::operator<(const Channel& other) const { return GetId() < other.GetId(); }

}  // namespace QZ
