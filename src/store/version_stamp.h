#pragma once

#include <cstdint>

namespace QZ {

/// Names a version of a store. A plain stamp is the state before the change that carries it, and the
/// inclusive one the state just after. Stamps are ordered by a `MasterTable`; the default one is invalid, and
/// later than all others.
struct VersionStamp {
  static constexpr std::uint64_t kInvalidCounter = UINT64_MAX;
  /// Larger counters are refused from outside, so that counting on can never overflow.
  static constexpr std::uint64_t kMaxCounter = INT64_MAX;
  static constexpr std::uint32_t kInclusiveBit = 1U << 31;

  static constexpr VersionStamp FromWord(std::uint64_t counter, std::uint32_t word) {
    if (counter == kInvalidCounter) return {};
    return {counter, word & ~kInclusiveBit, (word & kInclusiveBit) != 0};
  }
  constexpr std::uint32_t Word() const { return master | (inclusive ? kInclusiveBit : 0); }

  constexpr bool IsValid() const { return counter != kInvalidCounter; }
  constexpr bool IsLocal() const { return master == 0; }
  constexpr VersionStamp Inclusive() const { return {counter, master, true}; }
  bool operator==(const VersionStamp&) const = default;

  std::uint64_t counter = kInvalidCounter;
  /// The position, in the holder's table, of the master that issued the counter.
  std::uint32_t master = 0;
  bool inclusive = false;
};

/// Earlier than every version: when a key that has never been written came to be absent.
inline constexpr VersionStamp kZeroStamp{0};

/// One claim on a version. It names the history entry too, since a discarded version's stamp can return.
struct VersionPin {
  VersionStamp stamp;
  std::uint64_t entryId = 0;
};

}  // namespace QZ
