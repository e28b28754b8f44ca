#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "store/store_key.h"
#include "store/version_stamp.h"
#include "transport/hypervisor_address.h"

namespace QZ {

/// One entry of a table as it travels.
struct MasterEntry {
  std::uint32_t position = 0;
  HypervisorAddress identity;
};
using MasterEntries = std::vector<MasterEntry>;

/// (A master, a key space as that master numbers it) to the same key space as we number it.
using KeySpaces = std::map<std::pair<HypervisorAddress, std::uint8_t>, std::uint8_t>;

/// The masters that a store knows, by the positions which its stamps and keys carry. A master is first in its
/// own table, a client mirrors its master's, and a standalone store's is empty. Thread-safe.
class MasterTable {
 public:
  /// Adds the masters of another's table, whose first entry is that master itself, and learns how it numbers
  /// them. False when there are more masters than key spaces.
  bool Learn(const MasterEntries& entries);
  /// Copies what a client's master says of its table.
  void Mirror(const MasterEntries& entries, const KeySpaces& keySpaces);

  std::optional<std::uint32_t> FindMaster(const HypervisorAddress& identity) const;
  std::optional<HypervisorAddress> GetMaster(std::uint32_t position) const;
  std::uint32_t MasterCount() const;
  MasterEntries GetEntries() const;
  KeySpaces GetKeySpaces() const;

  /// Waits for `Mirror` to bring that master; nothing after `EndWaits`.
  std::optional<std::uint32_t> AwaitMaster(const HypervisorAddress& identity) const;
  void EndWaits();

  /// Our number for the key that `origin` calls `key`, waiting at most `patience` to learn it.
  std::optional<StoreKey> Translate(const HypervisorAddress& origin, StoreKey key,
                                    std::chrono::milliseconds patience = {}) const;

  /// By counter, then by the identity of the master, then plain before inclusive.
  bool IsEarlier(const VersionStamp& a, const VersionStamp& b) const {
    if (a.counter != b.counter) return a.counter < b.counter;
    return a.master == b.master ? a.inclusive < b.inclusive : SortsFirst(a.master, b.master);
  }

 private:
  std::optional<std::uint32_t> PositionOf(const HypervisorAddress& identity) const;
  std::optional<std::uint32_t> AddMaster(const HypervisorAddress& identity);
  bool SortsFirst(std::uint32_t a, std::uint32_t b) const;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<HypervisorAddress> identities_;
  KeySpaces keySpaces_;
  bool waitsEnded_ = false;
};

/// The order of stamps, for containers.
struct StampOrder {
  bool operator()(const VersionStamp& a, const VersionStamp& b) const { return masters->IsEarlier(a, b); }

  const MasterTable* masters;
};

}  // namespace QZ
