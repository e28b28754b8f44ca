#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>

#include "engine/framing.h"

namespace QZ {

/// One direction of a shared-memory connection, as it lies in the mapping: frames back to back, with one
/// writer and one reader, each of which keeps its own position. A frame may run past the end and continue at
/// the start, but none starts in the last nine bytes: both sides skip those.
struct ShmRing {
  static constexpr std::size_t kSize = 0x100000;
  static constexpr std::size_t kCapacity = kSize - 8;
  /// The first position that is too close to the end for a frame header.
  static constexpr std::size_t kTail = kCapacity - kMaxFrameHeaderSize + 1;

  enum State : std::uint32_t { kAlive = 0, kWatched = 1, kClosed = 2 };

  /// Bytes written and not yet read; skipped ones do not count.
  std::atomic<std::uint32_t> pending;
  /// The reader sets `kWatched`; the writer's heartbeat answers with `kAlive`.
  std::atomic<std::uint32_t> state;
  std::uint8_t data[kCapacity];
};
static_assert(sizeof(ShmRing) == ShmRing::kSize);

/// Tells the other end of a ring, which may be asleep, that there is something for it to do.
class RingBell {
 public:
  virtual void Ring() const = 0;

 protected:
  ~RingBell() = default;
};

/// While one lives, a writer on the calling thread that finds its ring full waits a little for the reader to
/// make room before it gives up, as long as the reader keeps making it. That suits a thread that writes a
/// large message of its own: its bytes lie in its caches, out of which any other thread would fetch them
/// line by line. Scopes nest.
class PatientWrites {
 public:
  PatientWrites() : outer_(std::exchange(patient_, true)) {}
  PatientWrites(const PatientWrites&) = delete;
  PatientWrites& operator=(const PatientWrites&) = delete;
  ~PatientWrites() { patient_ = outer_; }

  static bool IsOn() { return patient_; }

 private:
  static inline thread_local bool patient_ = false;
  const bool outer_;
};

class ShmWriter {
 public:
  /// `bell` is rung whenever the reader may have found the ring empty.
  ShmWriter(ShmRing& ring, const RingBell& bell) : ring_(ring), bell_(bell) {}

  /// Finishes the frame in progress, then takes messages while there is room. Returns how many it took.
  std::size_t Write(std::span<QueuedMessage> messages);
  /// What is left of the frame in progress.
  std::size_t GetUnsentBytes() const { return head_.size + body_.GetSize() - done_; }
  std::uint64_t GetBytesWritten() const { return bytesWritten_; }

 private:
  std::size_t FindRoom();
  /// The room at the write position once the reader has made enough for the next part or stopped making any.
  std::size_t AwaitRoom();
  bool WritePart();
  void Advance(std::size_t count);
  void Publish();

  ShmRing& ring_;
  const RingBell& bell_;
  std::size_t position_ = 0;
  std::size_t skippedTail_ = 0;
  std::size_t unpublished_ = 0;
  /// Whether some of the unpublished bytes were stored past the caches.
  bool streamed_ = false;
  /// Contiguous room at `position_` when last looked; there can only be more by now.
  std::size_t room_ = 0;
  std::uint64_t bytesWritten_ = 0;

  // The frame in progress.
  FrameHead head_;
  Binary body_;
  std::size_t done_ = 0;
};

class ShmReader {
 public:
  /// `bell` is rung whenever the writer may have found the ring full.
  ShmReader(ShmRing& ring, const RingBell& bell) : ring_(ring), bell_(bell) {}

  bool HasInput() const { return ring_.pending != 0; }
  /// Appends the messages that are complete, and may leave input for another call. False when the ring holds
  /// garbage.
  [[nodiscard]] bool Read(std::vector<QueuedMessage>& messages);

 private:
  bool ReadPart(FrameCollector& collector, std::size_t pending, std::size_t& count);
  /// Hands `count` read bytes back to the writer and returns the bytes still pending.
  std::size_t Release(std::size_t count);
  /// Whether the writer publishes more than the `held` bytes soon; `pending` becomes what it has.
  bool AwaitInput(std::size_t held, std::size_t& pending) const;

  ShmRing& ring_;
  const RingBell& bell_;
  std::size_t position_ = 0;
  FrameDecoder decoder_;
};

}  // namespace QZ
