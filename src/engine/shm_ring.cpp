#include "engine/shm_ring.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <utility>

#include "platform/futex.h"

namespace QZ {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Both sides publish their progress at least this often, so that they can copy at the same time. Smaller
/// steps let the reader catch up with the writer more often, and each time the writer rings its bell.
constexpr std::size_t kStepSize = 128 * 1024;
/// After this much the other peers get their turn.
constexpr std::size_t kMaxBytesPerRead = 2 * kStepSize;
/// With less free space the writer may be unable to go on: a skipped tail and a frame header must fit.
constexpr std::size_t kMinUsefulSpace = 2 * kMaxFrameHeaderSize - 1;
/// The room at which a reader wakes a writer that found the ring full.
constexpr std::size_t kWakingRoom = 2 * kStepSize;
/// A patient writer gives up once the reader has made no room for this long: it is asleep or busy elsewhere,
/// and what it frees later wakes the I/O thread instead.
constexpr auto kRoomPatience = 100us;
/// A reader in the middle of a frame waits this long for the writer's next step before it leaves the rest
/// to another round; the writer publishes steps far more often while it writes.
constexpr auto kInputPatience = 25us;
constexpr int kSpinsBetweenClockReadings = 64;

#if defined(__SSE2__)
constexpr std::size_t kStreamUnit = sizeof(__m128i);

/// Copies past our caches. The reader, on another core, then fetches the bytes from memory, which is faster
/// and steadier than pulling them line by line out of ours, and we need not fetch the ring's lines first.
/// The stores are weakly ordered: they are fenced before the bytes are published.
void copyPastCaches(std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
  const std::size_t head = std::min(size, -reinterpret_cast<std::uintptr_t>(out) % kStreamUnit);
  std::memcpy(out, in, head);
  std::size_t done = head;
  for (; done + 4 * kStreamUnit <= size; done += 4 * kStreamUnit) {
    const auto* from = reinterpret_cast<const __m128i*>(in + done);
    auto* to = reinterpret_cast<__m128i*>(out + done);
    const __m128i a = _mm_loadu_si128(from);
    const __m128i b = _mm_loadu_si128(from + 1);
    const __m128i c = _mm_loadu_si128(from + 2);
    const __m128i d = _mm_loadu_si128(from + 3);
    _mm_stream_si128(to, a);
    _mm_stream_si128(to + 1, b);
    _mm_stream_si128(to + 2, c);
    _mm_stream_si128(to + 3, d);
  }
  std::memcpy(out + done, in + done, size - done);
}

void fenceCopiesPastCaches() { _mm_sfence(); }
#else
void copyPastCaches(std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
  std::memcpy(out, in, size);
}
void fenceCopiesPastCaches() {}
#endif

}  // namespace

std::size_t ShmWriter::Write(std::span<QueuedMessage> messages) {
  std::size_t taken = 0;
  while (true) {
    if (GetUnsentBytes() > 0) {
      if (!WritePart()) break;
      continue;
    }
    if (taken == messages.size()) break;

    QueuedMessage& message = messages[taken++];
    (void)encodeFrame(message, nullptr, head_);  // Only compression can fail.
    const std::size_t size = head_.size + message.payload.GetSize();
    if (size + head_.bytes.size() <= room_ && size <= kStepSize) {
      std::memcpy(ring_.data + position_, head_.bytes.data(), head_.bytes.size());
      message.payload.CopyTo(ring_.data + position_ + head_.size);
      head_.size = 0;
      Advance(size);
    } else {
      body_ = std::move(message.payload);
    }
  }
  Publish();
  return taken;
}

/// The contiguous room at the write position, which first leaves the tail if it can.
std::size_t ShmWriter::FindRoom() {
  Publish();
  const std::size_t free = ShmRing::kCapacity - std::min<std::size_t>(ring_.pending, ShmRing::kCapacity);
  if (position_ >= ShmRing::kTail) {
    if (free < kMinUsefulSpace) return 0;
    skippedTail_ = ShmRing::kCapacity - std::exchange(position_, 0);
    return free - skippedTail_;
  }
  const std::size_t toEnd = ShmRing::kCapacity - position_;
  // Less free space than that means that the reader has yet to pass the skipped tail.
  return toEnd <= free ? toEnd : free - std::min(free, skippedTail_);
}

std::size_t ShmWriter::AwaitRoom() {
  const std::size_t room = FindRoom();
  if (room >= kMaxFrameHeaderSize || !PatientWrites::IsOn()) return room;
  // With that much free, the room at the write position holds a header, whether or not the tail is skipped.
  const std::size_t wanted = std::min(kStepSize, GetUnsentBytes()) + kMinUsefulSpace;
  std::uint32_t pending = ring_.pending;
  for (auto deadline = Clock::now() + kRoomPatience; ShmRing::kCapacity - pending < wanted;) {
    for (int spin = 0; spin < kSpinsBetweenClockReadings; ++spin) Platform::relaxProcessor();
    const std::uint32_t now = ring_.pending;
    const auto time = Clock::now();
    if (now < pending) {
      deadline = time + kRoomPatience;
    } else if (time >= deadline) {
      break;
    }
    pending = now;
  }
  return FindRoom();
}

/// Writes the next part of the frame in progress. False when the ring is full.
bool ShmWriter::WritePart() {
  room_ = AwaitRoom();
  if (room_ < kMaxFrameHeaderSize) return false;
  const std::size_t left = GetUnsentBytes();
  std::size_t count = std::min({left, room_, kStepSize});
  if (count < left && position_ + count >= ShmRing::kTail && position_ + count < ShmRing::kCapacity) {
    // A pause inside the tail would look like the end of the frame.
    const bool reachesEnd = position_ + room_ == ShmRing::kCapacity;
    count = reachesEnd ? std::min(left, room_) : ShmRing::kTail - 1 - position_;
  }

  std::uint8_t* out = ring_.data + position_;
  const std::size_t ofHead = std::min(count, head_.size - std::min(done_, head_.size));
  if (ofHead > 0) std::memcpy(out, head_.bytes.data() + done_, ofHead);
  if (count > ofHead) {
    std::uint8_t* to = out + ofHead;
    const Binary part = body_.Extract(done_ + ofHead - head_.size, count - ofHead);
    for (const Binary& piece : part.GetPieces()) {
      copyPastCaches(to, static_cast<const std::uint8_t*>(piece.GetData()), piece.GetSize());
      to += piece.GetSize();
    }
    streamed_ = true;
  }

  done_ += count;
  if (count == left) {
    head_.size = done_ = 0;
    body_ = {};
  }
  Advance(count);
  return true;
}

void ShmWriter::Advance(std::size_t count) {
  position_ += count;
  room_ -= count;
  unpublished_ += count;
  if (position_ == ShmRing::kCapacity) position_ = skippedTail_ = 0;
  if (unpublished_ >= kStepSize) Publish();
}

void ShmWriter::Publish() {
  if (unpublished_ == 0) return;
  if (std::exchange(streamed_, false)) fenceCopiesPastCaches();
  bytesWritten_ += unpublished_;
  if (ring_.pending.fetch_add(static_cast<std::uint32_t>(std::exchange(unpublished_, 0))) == 0) bell_.Ring();
}

bool ShmReader::Read(std::vector<QueuedMessage>& messages) {
  FrameCollector collector(decoder_, messages);
  // While a frame is unfinished, we hand one byte of it back only on leaving. The writer, which rings only
  // when it finds the ring empty, then need not ring for each step of the frame while we wait for it.
  std::size_t held = 0;
  std::size_t pending = ring_.pending;
  for (std::size_t total = 0;;) {
    if (pending == held && (held == 0 || !AwaitInput(held, pending))) break;
    if (total >= kMaxBytesPerRead) break;
    std::size_t count = 0;
    if (pending > ShmRing::kCapacity || !ReadPart(collector, pending - held, count)) {
      Release(held);
      return false;
    }
    total += count;
    const std::size_t keep = decoder_.IsMidMessage() ? 1 : 0;
    pending = Release(held + count - keep);
    held = keep;
  }
  Release(held);
  return true;
}

std::size_t ShmReader::Release(std::size_t count) {
  if (count == 0) return ring_.pending;
  const std::size_t pending = ring_.pending.fetch_sub(static_cast<std::uint32_t>(count));
  // A writer that found the ring full may sleep. The room only grows while it waits, so it passes
  // kWakingRoom exactly once on the way, and then we wake it; a writer that keeps up never lets it get there.
  if (pending + kWakingRoom > ShmRing::kCapacity && pending - count + kWakingRoom <= ShmRing::kCapacity) {
    bell_.Ring();
  }
  return pending - count;
}

bool ShmReader::AwaitInput(std::size_t held, std::size_t& pending) const {
  for (const auto deadline = Clock::now() + kInputPatience;;) {
    for (int spin = 0; spin < kSpinsBetweenClockReadings; ++spin) {
      if ((pending = ring_.pending) != held) return true;
      Platform::relaxProcessor();
    }
    if (Clock::now() >= deadline) return false;
  }
}

/// Decodes the next `count` of the `pending` bytes.
bool ShmReader::ReadPart(FrameCollector& collector, std::size_t pending, std::size_t& count) {
  const auto feed = [&](std::size_t size) {
    const std::span<const std::uint8_t> bytes(ring_.data + position_, size);
    position_ += size;
    count += size;
    return collector.Feed(bytes);
  };
  if (!feed(std::min({pending, kStepSize, ShmRing::kTail - position_}))) return false;
  if (position_ < ShmRing::kTail) return true;

  // Only the rest of a frame lies in the tail; what follows its end is not data.
  while (decoder_.IsMidMessage() && count < pending && position_ < ShmRing::kCapacity) {
    if (!feed(1)) return false;
  }
  position_ = 0;
  return true;
}

}  // namespace QZ
