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

  SendResult Send(std::span<QueuedMessage> messages) override;
  Reception Receive(std::vector<QueuedMessage>& messages, bool ready, double now) override;
  void Close() override;
  void AttachToSet(const Watch& watch) override;
  std::uint64_t GetBytesSent() override { return bytesSent_; }
  bool IsLocal() const override { return true; }

 private:
  bool IsPeerGone(double now);

  const std::unique_ptr<const Platform::SharedMemory> mapping_;
  const std::uint32_t seed_;
  const Platform::Doorbell doorbell_;
  const std::string otherBell_;
  ShmRing& input_;
  ShmRing& output_;

  std::mutex watchMutex_;
  Watch watch_;

  ShmWriter writer_;
  std::atomic<std::uint64_t> bytesSent_ = 0;

  alignas(kCacheLineSize) ShmReader reader_;
  const bool heartbeat_;
  std::optional<double> lastSeen_;
};

}  // namespace QZ
