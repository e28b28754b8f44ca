/*
 * Sets up shared memory connections through a small table of atomic slots. A requester creates its
 * own mapping, puts the seed in a free slot and rings the connector, which opens that mapping and
 * frees the slot, or marks it failed. Each change of a slot is a compare-and-exchange, so when a
 * withdrawal and an acceptance meet, the first one wins and the other side learns of it from its
 * failed exchange.
 */
#include "engine/shm_connector.h"

#include <atomic>
#include <span>
#include <string>
#include <utility>

#include "engine/shm_output.h"
#include "engine/waiting.h"
#include "platform/poller.h"

namespace QZ {
namespace {

using Slot = std::atomic<std::uint64_t>;

// The states start at 1, so a request can never look like a free slot, whatever its seed.
enum class SlotState : std::uint32_t { kRequested = 1, kFailed = 2 };

constexpr std::uint64_t kFreeSlot = 0;
constexpr std::size_t kMappingSize = ShmConnector::kSlotCount * sizeof(Slot);
/// How long a failure waits for its requester to see it.
constexpr double kFailureLifetime = 60.0;
constexpr std::chrono::milliseconds kRetryInterval{10};
/// A connector's bell goes with its process, whereas its mapping lasts while requesters hold it. One that is
/// alive but cannot be rung looks at its slots many times within this.
constexpr std::chrono::seconds kPatienceWithoutBell{1};

constexpr std::uint64_t slotValue(SlotState state, std::uint32_t seed) {
  // Widened before the shift, which a 32-bit value would not survive. Seed 5 gives 0x100000005
  // when requested and 0x200000005 when failed.
  return std::uint64_t{static_cast<std::uint32_t>(state)} << 32 | seed;
}

std::span<Slot> slotsOf(const FileMapping& mapping) {
  return {static_cast<Slot*>(mapping.GetBuffer()), ShmConnector::kSlotCount};
}

// `expected` is a copy, so the value that a failed exchange writes back does not reach the caller.
bool replace(Slot& slot, std::uint64_t expected, std::uint64_t value) {
  return slot.compare_exchange_strong(expected, value);
}

Slot* claimSlot(const FileMapping& mapping, std::uint64_t request) {
  for (Slot& slot : slotsOf(mapping)) {
    if (replace(slot, kFreeSlot, request)) return &slot;
  }
  // All slots are taken; `Connect` tries again in its next round.
  return nullptr;
}

std::string bellName(std::uint32_t seed) { return std::to_string(seed) + ".connector"; }

}  // namespace

std::shared_ptr<ShmConnector> ShmConnector::Create(std::uint32_t seed) {
  FileMapping mapping;
  if (mapping.Create(seed, kMappingSize) == nullptr) return nullptr;
  return std::make_shared<ShmConnector>(std::move(mapping), seed);
}

ShmConnector::ShmConnector(FileMapping mapping, std::uint32_t seed)
    : mapping_(std::move(mapping)), seed_(seed), doorbell_(bellName(seed)) {}

std::shared_ptr<Output> ShmConnector::Connect(std::uint32_t seed, std::chrono::milliseconds patience,
                                              const std::function<bool()>& cancelled) {
  FileMapping rendezvous;
  if (rendezvous.Open(seed) == nullptr || rendezvous.GetSize() < kMappingSize) return nullptr;
  const std::shared_ptr<OShm> transport = OShm::Create();
  if (!transport) return nullptr;

  const Platform::Doorbell& doorbell = transport->GetDoorbell();
  const std::uint64_t request = slotValue(SlotState::kRequested, transport->GetSeed());
  const SteadyClock::time_point deadline = SteadyClock::now() + patience;
  SteadyClock::time_point lastRung = SteadyClock::now();
  Slot* slot = nullptr;
  while (!cancelled() && SteadyClock::now() < deadline) {
    if (slot == nullptr) slot = claimSlot(rendezvous, request);
    // Any other value means that the connector has dealt with the request; the slot may even hold
    // another requester's by now.
    if (slot != nullptr && *slot != request) break;
    if (doorbell.Ring(bellName(seed))) {
      lastRung = SteadyClock::now();
    } else if (SteadyClock::now() - lastRung > kPatienceWithoutBell) {
      break;
    }
    if (Platform::waitUntilReady(doorbell.GetDescriptor(), Platform::Interest::kRead, kRetryInterval)) {
      doorbell.Answer();
    }
  }

  // If the request still stands, this withdraws it. If not, the connector was faster, and its
  // answer counts even after the deadline: a failure mark with this seed is cleared and gives
  // null, anything else means that the mapping was opened.
  if (slot == nullptr || replace(*slot, request, kFreeSlot)) return nullptr;
  if (replace(*slot, slotValue(SlotState::kFailed, transport->GetSeed()), kFreeSlot)) return nullptr;
  return transport;
}

std::vector<std::shared_ptr<Output>> ShmConnector::Poll(bool readable, double now) {
  if (readable) doorbell_.Answer();
  std::vector<std::shared_ptr<Output>> transports;
  // The slots are looked at even when the bell is silent, which serves requesters that could not
  // ring it.
  for (std::size_t slot = 0; slot < kSlotCount; ++slot) {
    if (auto transport = Serve(slot, now)) transports.push_back(std::move(transport));
  }
  return transports;
}

std::shared_ptr<Output> ShmConnector::Serve(std::size_t slot, double now) {
  Slot& word = slotsOf(mapping_)[slot];
  const std::uint64_t value = word;
  if (value == kFreeSlot) return nullptr;
  const auto seed = static_cast<std::uint32_t>(value);
  if (value != slotValue(SlotState::kRequested, seed)) {
    // The requester normally clears its failure itself; this frees the slot if it never does. A
    // failure marked at 100.0 goes at the first poll after 160.0.
    if (now - failureTimes_[slot] > kFailureLifetime) replace(word, value, kFreeSlot);
    return nullptr;
  }

  // The requester may withdraw at any moment, and another may then take the slot.
  const std::shared_ptr<OShm> transport = OShm::Open(seed);
  if (!transport) {
    if (replace(word, value, slotValue(SlotState::kFailed, seed))) failureTimes_[slot] = now;
    return nullptr;
  }
  // The slot is freed only once the mapping is open, since the requester takes that as success. If
  // the exchange fails, the request was withdrawn and the opened transport is dropped.
  if (!replace(word, value, kFreeSlot)) return nullptr;
  // Ends the requester's wait in `Connect` before its retry interval is over.
  transport->Ring();
  return transport;
}

}  // namespace QZ
