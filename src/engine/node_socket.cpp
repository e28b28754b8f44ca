#include "engine/node_socket.h"

#include <algorithm>
#include <utility>

#include "engine/client.h"
#include "engine/framing.h"
#include "engine/reading_pass.h"
#include "platform/poller.h"
#include "platform/send_queue.h"
#include "transport/socket.h"
#include "transport/stranger_bounds.h"
#include "transport/stranger_budget.h"
#include "transport/tcp.h"

namespace QZ {
namespace {

constexpr std::size_t kReadSize = 64 * 1024;
/// From this size on, the rest of a payload is read straight into its own buffer.
constexpr std::size_t kMinDirectRead = 8 * 1024;
/// After this much the other peers get their turn.
constexpr std::size_t kMaxBytesPerRound = 256 * 1024;
/// Past the frame under way, what a stranger sends is read through the shared buffer in pieces of at most
/// this size.
constexpr std::size_t kStrangerPiece = 2 * 1024;
/// The fewest bytes that carry a message: a frame header of two and a header word of one.
constexpr std::size_t kSmallestMessageFrame = 2 + 1;
/// The most that the messages of one such piece may hold: its bytes, and the overhead of each of its smallest
/// frames.
constexpr std::size_t kMostPieceCost = kStrangerPiece + (kStrangerPiece + kSmallestMessageFrame - 1) /
                                                            kSmallestMessageFrame * kQueuedMessageOverhead;
static_assert(kMostPieceCost <= StrangerBounds::kReadingRound);

/// Nothing stays in it between calls, so one serves all the connections of an I/O thread.
std::span<std::uint8_t> readBuffer() {
  thread_local const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize);
  return {buffer.get(), kReadSize};
}

/// Where a stranger's compressed pieces and frame headers are read ahead; nothing stays in it between calls
/// either, since what a round leaves of it goes back to the socket.
std::span<std::uint8_t> aheadBuffer() {
  thread_local const auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kReadSize);
  return {buffer.get(), kReadSize};
}

/// The most that a stranger's round reads ahead: as many of the largest pieces.
constexpr std::size_t kMostReadAhead = StrangerBounds::kReadAheadPieces * 256;
static_assert(kMostReadAhead <= kReadSize);

/// What a stranger's round reads ahead of its compressed pieces once it has taken its `share` of the pass;
/// before, up to the next payload, as many of the smallest pieces.
std::size_t readingAhead(std::size_t share) {
  return std::min(kMostReadAhead, StrangerBounds::kReadAheadPieces * ReadingPass::GetInflatingPiece(share));
}

}  // namespace

NodeSocket::NodeSocket(std::unique_ptr<Socket> socket, bool local, PeerLimits limits)
    : local_(local),
      onRefused_(std::move(limits.onRefused)),
      maxBacklog_(limits.maxBacklog),
      socket_(std::move(socket)),
      source_(peerSourceOf(socket_->GetHandle())),
      decoder_(limits.maxMessageSize) {}

// Before any member goes, so that the budget no longer calls on them.
NodeSocket::~NodeSocket() { decoder_.LeaveBudget(); }

void NodeSocket::AwaitUpgrade(StrangerBudget& budget) {
  // Under the lock, in StepHandshake.
  handshake_.emplace([this](std::size_t stateBytes) {
    std::optional<StrangerHoldings::Claim> claim = compressionStates().Take(source_, stateBytes);
    if (claim) compressionClaim_ = std::move(*claim);
    return claim.has_value();
  });
  decoder_.ShareBudget(budget, source_);
}

void NodeSocket::AttachToSet(const Watch& watch) {
  const std::lock_guard lock(mutex_);
  if (closed_) return;
  watch_ = watch;
  watchingReadable_ = true;
  watchingWritable_ = false;
  watch_.OnReadable(socket_->GetHandle());
  if (StrangerBudget::Share* share = decoder_.GetShare()) {
    share->OnGivenUp([this] { return ReleaseUnfinished(); }, [watch] { watch.Schedule(); });
  }
  UpdateWatch();
}

Output::SendResult NodeSocket::Send(std::span<QueuedMessage> messages) {
  const std::lock_guard lock(mutex_);
  std::size_t taken = 0;
  while (taken < messages.size() && !broken_ && !IsBlocked()) {
    for (FrameHead head; taken < messages.size() && !broken_ && !unsent_.IsFull(); ++taken) {
      if (encodeFrame(messages[taken], deflater_.get(), head)) {
        unsent_.Append(std::string_view(reinterpret_cast<const char*>(head.bytes.data()), head.size));
        unsent_.Append(messages[taken].payload);
      } else {
        Break();
      }
    }
    Write();
    UpdateWatch();
  }
  if (broken_) return {.taken = messages.size()};
  return {.taken = taken, .blocked = IsBlocked()};
}

bool NodeSocket::IsBlocked() const { return handshake_ || !unsent_.Empty() || socket_->HasBufferedOutput(); }

/// Writes until nothing is left or the socket is full.
void NodeSocket::Write() {
  if (!broken_ && !socket_->Flush()) return Break();
  while (!broken_ && !handshake_) {
    if (unsent_.Empty()) {
      if (!waitingPong_.empty()) unsent_.Append(std::string_view(std::exchange(waitingPong_, {})));
      if (std::exchange(pingWanted_, false)) {
        unsent_.Append(kEmptyPingFrame);
        pingQueued_ = true;
      }
      if (unsent_.Empty()) return;
    }
    const int written = socket_->SendSome(unsent_.GetPieces());
    if (written < 0) return Break();
    bytesWritten_ += static_cast<std::size_t>(written);
    unsent_.Consume(static_cast<std::size_t>(written));
    if (!unsent_.Empty()) return;
    NoteWritten();
  }
}

/// Everything queued has gone to the system, a ping too if there was one.
void NodeSocket::NoteWritten() {
  if (!std::exchange(pingQueued_, false)) return;
  if (probe_ == ProbeState::kAsked) probe_ = ProbeState::kPinged;
}

void NodeSocket::Break() {
  broken_ = true;
  watch_.Schedule();
}

/// Asks for a call of `Receive` for everything that the socket's readability does not show. A paused peer's
/// readability does not count, or level-triggered polling would report it in every round.
void NodeSocket::UpdateWatch() {
  const bool reading = IsReading();
  const bool writing = socket_->HasBufferedOutput() || (!unsent_.Empty() && !socket_->IsHandshaking());
  if (reading != watchingReadable_ || writing != watchingWritable_) watch_.SetInterest(reading, writing);
  watchingReadable_ = reading;
  watchingWritable_ = writing;
  if (reading && socket_->HasBufferedInput()) watch_.Schedule();
}

Output::Reception NodeSocket::Receive(std::vector<QueuedMessage>& messages, bool ready, double now) {
  FrameError error = FrameError::kNone;
  const Reception reception = ReceiveLocked(messages, ready, now, error);
  // Outside the lock, which the owner's reaction may need.
  if (error != FrameError::kNone && error != FrameError::kClosed && onRefused_) onRefused_(error);
  return reception;
}

Output::Reception NodeSocket::ReceiveLocked(std::vector<QueuedMessage>& messages, bool ready, double now,
                                            FrameError& error) {
  const std::lock_guard lock(mutex_);
  const Reception reception = ReadLocked(messages, ready, now, error);
  if (reception == Reception::kLost) {
    decoder_.Drop();
    compressionClaim_.Reset();
  }
  return reception;
}

Output::Reception NodeSocket::ReadLocked(std::vector<QueuedMessage>& messages, bool ready, double now,
                                         FrameError& error) {
  if (closed_ || abandoned_ || (handshake_ && !StepHandshake())) return Reception::kLost;
  if (const StrangerBudget::Share* share = decoder_.GetShare(); share && share->IsGivenUp()) {
    error = FrameError::kTooLarge;
    SayGoodbye(error);
    return Reception::kLost;
  }
  // The poller reports a paused peer that has hung up or failed in every round, until it has been read.
  if (!handshake_ && (IsReading() || (ready && HasPeerLeft()))) {
    FrameCollector collector(decoder_, messages);
    const bool alive = Read(collector);
    if (collector.SawPong()) lastPong_ = now;
    if (!collector.GetPong().empty()) waitingPong_ = collector.GetPong();
    if (!alive) {
      error = collector.GetError();
      SayGoodbye(error);
      return Reception::kLost;
    }
  }
  Write();
  UpdateWatch();
  return Reception::kNothing;
}

/// For the stranger budget, on the thread of another connection that holds its own lock: waiting for ours
/// could deadlock the two.
bool NodeSocket::ReleaseUnfinished() {
  const std::unique_lock lock(mutex_, std::try_to_lock);
  if (lock) decoder_.DropUnfinished();
  return lock.owns_lock();
}

/// False when the upgrade has failed.
bool NodeSocket::StepHandshake() {
  const ServerHandshake::Status status = handshake_->Step(*socket_);
  if (status != ServerHandshake::Status::kUpgraded) {
    return status == ServerHandshake::Status::kPending && !broken_;
  }
  Upgrade upgrade = handshake_->TakeUpgrade();
  handshake_.reset();
  deflater_ = std::move(upgrade.deflater);
  if (upgrade.inflation) decoder_.SetInflation(*upgrade.inflation);
  // A browser masks every frame and our own client none, which is how they are told apart: nothing in the
  // request does it, since our client's headers are its user's to choose.
  decoder_.SetMasking(Masking::kAsTheFirst);
  OnUpgraded(upgrade.forwardedHost);
  return true;
}

/// False when the connection is over. While strangers crowd the dispatch, a stranger in the middle of a
/// message reads to its end and no further: it is then held back between two messages rather than holding
/// one half received.
///
/// A stranger's round also ends before its messages could hold more than StrangerBounds::kReadingRound, and
/// once its compressed message has inflated by its share of the pass (`ReadingPass`).
bool NodeSocket::Read(FrameCollector& collector) {
  const bool stranger = decoder_.GetShare() != nullptr;
  const bool toMessageEnd = (pauses_ & static_cast<std::uint8_t>(ReadPause::kLogin)) != 0 ||
                            (stranger && Client::AreStrangersCrowded());
  std::size_t inflated = 0;
  // Taken once the round reaches a compressed payload.
  std::size_t inflatingShare = 0;
  // What was read ahead and not fed yet; it goes back to the socket when the round ends.
  std::span<std::uint8_t> ahead;
  // Whether the last read found the socket empty.
  bool drained = false;
  const auto giveBack = [&] {
    if (!ahead.empty()) socket_->Unread({reinterpret_cast<const char*>(ahead.data()), ahead.size()});
  };
  for (std::size_t total = 0; total < kMaxBytesPerRound;) {
    if (toMessageEnd && !decoder_.IsMidMessage()) break;
    std::span<std::uint8_t> room = decoder_.GetPayloadRoom();
    const bool direct = room.size() >= kMinDirectRead;
    if (!direct) room = readBuffer();
    const bool inflating = stranger && decoder_.IsInflating();
    // What the piece inflates to: what the message under way grew by, or what the message that it ended
    // holds.
    const std::size_t before = decoder_.GetUnfinishedBytes() + collector.GetCost();
    if (inflating) {
      // Read in pieces that inflate to little more than the share: otherwise one round of a bomb would
      // inflate until the budget of unfinished messages gave it up, a fraction of a second of this thread
      // for each of a crowd, while every other peer waits.
      if (inflatingShare == 0) inflatingShare = ReadingPass::TakeInflatingShare();
      if (inflated >= inflatingShare) break;
      room = room.first(std::min(
          {room.size(), decoder_.GetBytesWithinFrame(), ReadingPass::GetInflatingPiece(inflatingShare)}));
    } else if (toMessageEnd || (stranger && decoder_.MayBeginInflating())) {
      // A stranger's compressed payload would otherwise be read with its header, and inflated whole.
      room = room.first(std::min(room.size(), decoder_.GetBytesWithinFrame()));
    } else if (stranger && !direct) {
      // The rest of the frame under way ends one message at most, but a piece past it may hold many.
      const std::size_t withinFrame = decoder_.GetBytesWithinFrame();
      if (withinFrame < kStrangerPiece &&
          collector.GetCost() + kMostPieceCost > StrangerBounds::kReadingRound)
        break;
      room = room.first(std::min(room.size(), std::max(withinFrame, kStrangerPiece)));
    }

    // The pieces of a stranger's compressed messages, and their headers, are small: they are read ahead
    // in one call, and fed one after the other.
    if (ahead.empty() && stranger && !direct && (inflating || decoder_.MayBeginInflating())) {
      const std::span<std::uint8_t> buffer = aheadBuffer();
      // What the last round gave back comes alone, and the socket may hold more behind it.
      const bool givenBack = socket_->HasBufferedInput();
      const int result = socket_->Recv(buffer.data(), readingAhead(inflatingShare));
      if (result <= 0) return result == 0 && !broken_;
      heard_ = true;
      ahead = buffer.first(static_cast<std::size_t>(result));
      drained = !givenBack && ahead.size() < readingAhead(inflatingShare);
    }
    std::size_t count = 0;
    if (!ahead.empty()) {
      count = std::min(room.size(), ahead.size());
      if (direct)
        std::copy_n(ahead.data(), count, room.data());
      else
        room = ahead.first(count);
      ahead = ahead.subspan(count);
    } else {
      const int result = socket_->Recv(room.data(), room.size());
      if (result <= 0) return result == 0 && !broken_;
      heard_ = true;
      count = static_cast<std::size_t>(result);
      drained = count < room.size();
    }
    if (!(direct ? collector.CommitPayload(count) : collector.Feed(room.first(count)))) return false;
    if (inflating) {
      const std::size_t after = decoder_.GetUnfinishedBytes() + collector.GetCost();
      inflated += after - std::min(before, after);
    }
    if (ahead.empty() && drained && !broken_ && !socket_->HasBufferedInput()) break;
    total += count;
  }
  giveBack();
  return true;
}

/// Tells the peer why, when that fits in what the socket takes now. Nothing may follow a close frame, not
/// even the answers that other threads are making for what the peer sent before it.
void NodeSocket::SayGoodbye(FrameError error) {
  Write();
  const std::string close = makeCloseFrame(closeStatusOf(error));
  if (!broken_ && !IsBlocked()) socket_->SendSome(close.data(), close.size());
  broken_ = true;
}

/// What waits for the peer goes at once: nothing more is written to it, and its loss may be noticed only
/// after other peers have had their turn.
void NodeSocket::Abandon() {
  const std::lock_guard lock(mutex_);
  abandoned_ = true;
  unsent_ = {};
  Break();
}

bool NodeSocket::IsGivenUp() {
  const std::lock_guard lock(mutex_);
  return abandoned_;
}

void NodeSocket::PauseReading(ReadPause cause, bool paused) {
  const std::lock_guard lock(mutex_);
  const auto bit = static_cast<std::uint8_t>(cause);
  const bool wasReading = IsReading();
  pauses_ = paused ? pauses_ | bit : pauses_ & ~bit;
  if (closed_) return;
  UpdateWatch();
  // What arrived meanwhile shows no new readiness to an edge, and TLS may hold some.
  if (!wasReading && IsReading()) watch_.Schedule();
}

/// A pause for a login lets the message under way end first: what has been received of it would wait as
/// long, and the verdict that ends the pause needs none of it.
bool NodeSocket::IsReading() const {
  const auto login = static_cast<std::uint8_t>(ReadPause::kLogin);
  const auto pauses = static_cast<std::uint8_t>(decoder_.IsMidMessage() ? pauses_ & ~login : pauses_);
  return pauses == 0 || broken_;
}

/// Made with the socket and gone with it, so that it needs no lock here; the budget has its own.
StrangerBudget::Share* NodeSocket::GetBudgetShare() { return decoder_.GetShare(); }

bool NodeSocket::IsMidMessage() const {
  const std::lock_guard lock(mutex_);
  return decoder_.IsMidMessage();
}

bool NodeSocket::HasPeerLeft() const {
  return Platform::waitUntilReady(socket_->GetHandle(), Platform::Interest::kNone,
                                  std::chrono::microseconds(0));
}

void NodeSocket::ExpireUpgrade() {
  const std::lock_guard lock(mutex_);
  if (!handshake_) return;
  abandoned_ = true;
  Break();
}

bool NodeSocket::Probe() {
  const std::lock_guard lock(mutex_);
  if (closed_ || abandoned_) return false;
  // The upgrade has a deadline of its own, and a ping would only wait for its end. A pong may wait unread
  // while reading is paused.
  if (handshake_ || probe_ == ProbeState::kAsked || !IsReading()) return true;
  if (probe_ == ProbeState::kPinged && !heard_) {
    abandoned_ = true;
    Break();
    return false;
  }
  probe_ = ProbeState::kAsked;
  heard_ = false;
  pingWanted_ = true;
  watch_.Schedule();
  return true;
}

void NodeSocket::Close() {
  const std::lock_guard lock(mutex_);
  if (std::exchange(closed_, true)) return;
  broken_ = true;
  unsent_ = {};
  decoder_.Drop();
  compressionClaim_.Reset();
  watch_.Stop();
  socket_->Close();
}

std::size_t NodeSocket::GetHeldBytes() {
  const std::lock_guard lock(mutex_);
  return broken_ ? 0 : unsent_.GetHeldSize();
}

std::size_t NodeSocket::GetUnsentBytes() {
  const std::lock_guard lock(mutex_);
  if (broken_) return 0;
  const std::size_t heldByTls = socket_->HasBufferedOutput() ? 1 : 0;
  return unsent_.GetSize() + heldByTls + Platform::countUnsentBytes(socket_->GetHandle());
}

std::uint64_t NodeSocket::GetBytesSent() {
  const std::lock_guard lock(mutex_);
  return bytesWritten_ -
         std::min<std::uint64_t>(bytesWritten_, Platform::countUnsentBytes(socket_->GetHandle()));
}

std::string NodeSocket::GetPeerAddress() const {
  const std::lock_guard lock(mutex_);
  return socket_->GetLocalAddress();
}

void NodeSocket::Interrupt() {
  const std::lock_guard lock(mutex_);
  pingWanted_ = true;
  watch_.Schedule();
}

namespace {

/// A stranger's message can be no larger than what all strangers may hold together.
PeerLimits limitsFor(NodeWebSocket::Side side, PeerLimits limits) {
  if (side == NodeWebSocket::Side::kServer) {
    limits.maxMessageSize = std::min(limits.maxMessageSize, StrangerBudget::OfProcess().GetLimit());
  }
  return limits;
}

}  // namespace

NodeWebSocket::NodeWebSocket(std::unique_ptr<Socket> socket, Side side, PeerLimits limits)
    : NodeSocket(std::move(socket), false, limitsFor(side, std::move(limits))) {
  if (side == Side::kServer) AwaitUpgrade(StrangerBudget::OfProcess());
}

std::string NodeWebSocket::GetPeerAddress() const {
  const std::lock_guard lock(addressMutex_);
  return address_;
}

void NodeWebSocket::SetPeerAddress(std::string_view address) {
  const std::lock_guard lock(addressMutex_);
  if (address_.empty()) address_ = address;
}

}  // namespace QZ
