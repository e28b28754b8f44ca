#pragma once

#include <cstdint>
#include <set>
#include <unordered_map>

#include "store/master_table.h"

namespace QZ {

class LocalStore;

/// The oldest version that each of a master's clients, or each of its peers, still reads at. It pins the
/// oldest of them all. Not thread-safe; it takes the store's lock.
class StorePinSet {
 public:
  explicit StorePinSet(LocalStore& store);

  /// The invalid stamp says that `holder` needs no version. True when the pinned version changed.
  bool Update(std::uint32_t holder, const VersionStamp& stamp);
  /// The same, unless `holder` has an older one.
  bool MoveBack(std::uint32_t holder, const VersionStamp& stamp);
  /// For after a reset or a rollback, which discard pins.
  void PinAgain();

  const VersionStamp& GetPinned() const { return pinned_.stamp; }

 private:
  VersionStamp Smallest() const { return ordered_.empty() ? VersionStamp() : *ordered_.begin(); }

  LocalStore& store_;
  std::unordered_map<std::uint32_t, VersionStamp> stamps_;
  std::multiset<VersionStamp, StampOrder> ordered_;
  VersionPin pinned_;
};

}  // namespace QZ
