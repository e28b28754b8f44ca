#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <qz/system/file_mapping.h>

#include "engine/connector.h"
#include "platform/doorbell.h"

namespace QZ {

/// Accepts peers over shared memory. It owns a rendezvous mapping of eight 64-bit slots, each free (0) or
/// holding a state in its high word and the seed of a requester's own mapping in its low word.
class ShmConnector final : public Connector {
 public:
  static constexpr std::size_t kSlotCount = 8;

  /// A seed of 0 asks for a free one; see `GetSeed`. Null on failure.
  static std::shared_ptr<ShmConnector> Create(std::uint32_t seed);
  ShmConnector(FileMapping mapping, std::uint32_t seed);

  /// The other side: asks the connector of `seed` for a connection and waits for it. Null when that fails,
  /// the connector goes away, it takes longer than `patience`, or `cancelled` says so first.
  static std::shared_ptr<Output> Connect(std::uint32_t seed, std::chrono::milliseconds patience,
                                         const std::function<bool()>& cancelled);

  std::uint32_t GetSeed() const { return seed_; }

  int GetDescriptor() const override { return doorbell_.GetDescriptor(); }
  std::vector<std::shared_ptr<Output>> Poll(bool readable, double now) override;

 private:
  std::shared_ptr<Output> Serve(std::size_t slot, double now);

  const FileMapping mapping_;
  const std::uint32_t seed_;
  Platform::Doorbell doorbell_;
  std::array<double, kSlotCount> failureTimes_{};
};

}  // namespace QZ
