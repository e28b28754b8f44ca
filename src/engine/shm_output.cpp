#include "engine/shm_output.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include <qz/core/random.h>
#include <qz/system/file_mapping.h>

#include "core/compatibility.h"
#include "engine/control_filter.h"
#include "engine/engine.h"
#include "engine/shm_spares.h"
#include "system/mapping_seed.h"

namespace QZ {
namespace {

constexpr std::size_t kMappingSize = 2 * ShmRing::kSize;
constexpr double kHeartbeatPatience = 30.0;

OShm::Side opposite(OShm::Side side) {
  return side == OShm::Side::kCreator ? OShm::Side::kOpener : OShm::Side::kCreator;
}

std::string bellName(std::uint32_t seed, OShm::Side side) {
  return std::to_string(seed) + (side == OShm::Side::kCreator ? ".creator" : ".opener");
}

ShmRing& ringReadBy(const Platform::SharedMemory& mapping, OShm::Side side) {
  return static_cast<ShmRing*>(mapping.GetData())[side == OShm::Side::kCreator ? 0 : 1];
}

/// The memory of the connections that this process opens.
ShmSpares& spares() {
  static ShmSpares spares(kMappingSize);
  return spares;
}

void moveState(ShmRing& ring, std::uint32_t from, std::uint32_t to) {
  if (ring.state == from) ring.state.compare_exchange_strong(from, to);
}

}  // namespace

std::shared_ptr<OShm> OShm::Create() {
  std::unique_ptr<Platform::SharedMemory> mapping = spares().Take();
  if (!mapping) return nullptr;
  const std::uint32_t seed = publishUnderFreeSeed(*mapping, 0, generateSeed(mapping.get()));
  if (seed == 0) return nullptr;
  return std::make_shared<OShm>(std::move(mapping), seed, Side::kCreator);
}

std::shared_ptr<OShm> OShm::Open(std::uint32_t seed) {
  auto mapping = std::make_unique<Platform::SharedMemory>();
  if (!mapping->Open(makeMappingName(seed, 0)) || mapping->GetSize() < kMappingSize) return nullptr;
  return std::make_shared<OShm>(std::move(mapping), seed, Side::kOpener);
}

OShm::OShm(std::unique_ptr<Platform::SharedMemory> mapping, std::uint32_t seed, Side side)
    : mapping_(std::move(mapping)),
      seed_(seed),
      doorbell_(bellName(seed, side)),
      otherBell_(bellName(seed, opposite(side))),
      input_(ringReadBy(*mapping_, side)),
      output_(ringReadBy(*mapping_, opposite(side))),
      writer_(output_, writerBell_),
      reader_(input_, *this),
      heartbeat_(compatShmHeartbeat()) {}

OShm::~OShm() { output_.state = ShmRing::kClosed; }

void OShm::WriterBell::Ring() const {
  // The ring is empty, so the reader has taken what was published after `lastPublished_`, and it looks again
  // later than the end of that bound.
  if (lastPublished_ != SteadyClock::time_point::min() &&
      SteadyClock::now() < lastPublished_ + kLookAgainWithin) {
    return;
  }
  transport_.Ring();
}

void OShm::AttachToSet(const Watch& watch) {
  const std::lock_guard lock(watchMutex_);
  if (output_.state == ShmRing::kClosed) return;
  watch_ = watch;
  watch_.OnReadable(doorbell_.GetDescriptor());
  watch_.OnEveryRound();
}

Output::SendResult OShm::Send(std::span<QueuedMessage> messages) {
  const SteadyClock::time_point start = SteadyClock::now();
  const std::uint64_t before = writer_.GetBytesWritten();
  const std::size_t taken = writer_.Write(messages);
  if (writer_.GetBytesWritten() != before) writerBell_.NotePublished(start);
  bytesSent_.store(writer_.GetBytesWritten(), std::memory_order_relaxed);
  const bool blocked = writer_.GetUnsentBytes() > 0;
  // Nobody will make room again, and without the heartbeat nobody will say so. Only a full ring asks: the
  // word lies in the line that the peer's writer and our reader change at every message, and what a closed
  // peer is written before that is lost all the same.
  if (blocked && input_.state == ShmRing::kClosed) return {.taken = messages.size()};
  return {.taken = taken, .blocked = blocked};
}

Output::Reception OShm::Receive(std::vector<QueuedMessage>& messages, bool ready, double now) {
  if (ready) doorbell_.Answer();
  const bool leftOver = TakeLeftOver(messages);
  if (garbled_ || (heartbeat_ && IsPeerGone(now))) return Reception::kLost;
  if (!reader_.HasInput()) {
    KeepPromiseToLook();
    const bool readAside = std::exchange(readsAsideSeen_, readsAside_) != readsAside_;
    return leftOver || readAside ? Reception::kProgress : Reception::kNothing;
  }
  if (!reader_.Read(messages)) return Reception::kLost;
  lookAgainAfter_ = SteadyClock::now() + kLookAgainWithin;
  // The writer rings only when it finds the ring empty, and not even then if it wrote shortly before.
  const std::lock_guard lock(watchMutex_);
  if (reader_.HasInput()) {
    watch_.WakeLoop();
  } else {
    watch_.WakeWithin(kLookAgainWithin);
  }
  return Reception::kProgress;
}

bool OShm::ReceiveAside(Engine& engine, const Client& sender, std::vector<QueuedMessage>& buffer) {
  if (!reader_.HasInput() || !BeginReceiving()) return false;
  std::size_t handed = 0;
  // Behind what waits for the I/O thread, everything does.
  if (leftOver_.empty() && !garbled_) {
    garbled_ = !reader_.Read(buffer);
    ++readsAside_;
    lookAgainAfter_ = SteadyClock::now() + kLookAgainWithin;
    const auto own = std::find_if(buffer.begin(), buffer.end(), [](const QueuedMessage& message) {
      return isControlMessage(message.header);
    });
    handed = static_cast<std::size_t>(own - buffer.begin());
    if (handed > 0) engine.PushReceived(sender, {buffer.data(), handed}, nullptr);
    leftOver_.assign(std::make_move_iterator(own), std::make_move_iterator(buffer.end()));
    buffer.clear();
  }
  const bool forLoop = !leftOver_.empty() || garbled_;
  EndReceiving();

  // As `Receive` does, but only now: the I/O thread may have found the transport taken since it was woken.
  const std::lock_guard lock(watchMutex_);
  if (forLoop || reader_.HasInput()) {
    watch_.WakeLoop();
  } else {
    watch_.WakeWithin(kLookAgainWithin);
  }
  return handed > 0;
}

bool OShm::TakeLeftOver(std::vector<QueuedMessage>& messages) {
  if (leftOver_.empty()) return false;
  messages.insert(messages.end(), std::make_move_iterator(leftOver_.begin()),
                  std::make_move_iterator(leftOver_.end()));
  leftOver_.clear();
  return true;
}

void OShm::KeepPromiseToLook() {
  if (lookAgainAfter_ == SteadyClock::time_point::min()) return;
  const SteadyClock::duration left = lookAgainAfter_ - SteadyClock::now();
  if (left.count() <= 0) {
    // This very look is the one promised. A writer that skipped the bell read its clock before ours, so
    // what it published lies in the ring by now, though perhaps not yet when we looked.
    lookAgainAfter_ = SteadyClock::time_point::min();
    if (reader_.HasInput()) {
      const std::lock_guard lock(watchMutex_);
      watch_.WakeLoop();
    }
    return;
  }
  // A round may come sooner, for another cause; then it asks again.
  const std::lock_guard lock(watchMutex_);
  watch_.WakeWithin(std::chrono::ceil<std::chrono::microseconds>(left));
}

bool OShm::IsPeerGone(double now) {
  moveState(output_, ShmRing::kWatched, ShmRing::kAlive);
  const std::uint32_t state = input_.state;
  if (state == ShmRing::kClosed) return !reader_.HasInput();
  if (state == ShmRing::kAlive || !lastSeen_) {
    lastSeen_ = now;
    moveState(input_, ShmRing::kAlive, ShmRing::kWatched);
  }
  return now - *lastSeen_ > kHeartbeatPatience;
}

void OShm::Close() {
  const std::lock_guard lock(watchMutex_);
  watch_.Stop();
  output_.state = ShmRing::kClosed;
  Ring();
}

}  // namespace QZ
