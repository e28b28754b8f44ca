#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "engine/output.h"
#include "engine/shm_ring.h"
#include "engine/waiting.h"
#include "platform/doorbell.h"
#include "platform/shared_memory.h"

namespace QZ {

/// The transport of a shared-memory connection: a mapping of two rings, of which its creator reads the
/// first. A lost peer is only noticed with `QZC_SHM_HEARTBEAT`.
///
/// While traffic is dense the bell stays silent. A reader that has taken anything looks at its ring once more
/// when `kLookAgainWithin` has passed, rung or not. A writer that finds the ring empty sooner than that after
/// its last write knows that the reader took those bytes meanwhile, and so will look after the new ones are
/// there; only a writer that has been quiet for longer rings.
class OShm final : public Output, private RingBell {
 public:
  enum class Side { kCreator, kOpener };

  /// Both give null on failure.
  static std::shared_ptr<OShm> Create();
  static std::shared_ptr<OShm> Open(std::uint32_t seed);
  OShm(std::unique_ptr<Platform::SharedMemory> mapping, std::uint32_t seed, Side side);
  ~OShm() override;

  std::uint32_t GetSeed() const { return seed_; }
  /// Our own bell, which the other side rings.
  const Platform::Doorbell& GetDoorbell() const { return doorbell_; }
  /// Wakes the other side.
  void Ring() const override { doorbell_.Ring(otherBell_); }

  static constexpr std::chrono::microseconds kLookAgainWithin{20};

  SendResult Send(std::span<QueuedMessage> messages) override;
  Reception Receive(std::vector<QueuedMessage>& messages, bool ready, double now) override;
  bool HasWaitingInput() const override { return reader_.HasInput(); }
  bool BeginReceiving() override {
    return !receiving_.load(std::memory_order_relaxed) &&
           !receiving_.exchange(true, std::memory_order_acquire);
  }
  void EndReceiving() override { receiving_.store(false, std::memory_order_release); }
  bool ReceiveAside(Engine& engine, const Client& sender, std::vector<QueuedMessage>& buffer) override;
  void Close() override;
  void AttachToSet(const Watch& watch) override;
  std::uint64_t GetBytesSent() override { return bytesSent_; }
  bool IsLocal() const override { return true; }

 private:
  bool IsPeerGone(double now);
  /// Has the I/O thread look at the input ring once more after the time promised to the writer.
  void KeepPromiseToLook();
  /// Appends what a reader aside left to the I/O thread; true when there was some.
  bool TakeLeftOver(std::vector<QueuedMessage>& messages);

  /// The writer's bell, which stays silent while the reader is bound to look again. Used under the
  /// serialisation of `Send`.
  class WriterBell final : public RingBell {
   public:
    explicit WriterBell(const OShm& transport) : transport_(transport) {}
    void Ring() const override;
    /// A write that began at `start` has published bytes.
    void NotePublished(SteadyClock::time_point start) { lastPublished_ = start; }

   private:
    const OShm& transport_;
    SteadyClock::time_point lastPublished_ = SteadyClock::time_point::min();
  };

  const std::unique_ptr<const Platform::SharedMemory> mapping_;
  const std::uint32_t seed_;
  const Platform::Doorbell doorbell_;
  const std::string otherBell_;
  ShmRing& input_;
  ShmRing& output_;

  std::mutex watchMutex_;
  Watch watch_;

  WriterBell writerBell_{*this};
  ShmWriter writer_;
  std::atomic<std::uint64_t> bytesSent_ = 0;

  /// The right to read, of the I/O thread or a reader aside; it guards what follows.
  alignas(kCacheLineSize) std::atomic<bool> receiving_ = false;
  ShmReader reader_;
  /// The reader's promise: a look at the ring later than this. `min()` once kept.
  SteadyClock::time_point lookAgainAfter_ = SteadyClock::time_point::min();
  /// What a reader aside read but left to the I/O thread, which takes it before it reads on.
  std::vector<QueuedMessage> leftOver_;
  /// A reader aside found garbage, which the I/O thread reports as a loss.
  bool garbled_ = false;
  /// The reads aside so far, and as many as the I/O thread knows of: they are its traffic too.
  std::uint64_t readsAside_ = 0;
  std::uint64_t readsAsideSeen_ = 0;
  const bool heartbeat_;
  std::optional<double> lastSeen_;
};

}  // namespace QZ
