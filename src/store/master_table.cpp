/*
 * Gives each master a position by order of arrival and maps the key spaces that one master numbers
 * to the numbers used here. `Learn` builds up the numbering, while `Mirror` copies a finished one
 * and wakes the threads blocked in `AwaitMaster` or `Translate`. One mutex guards all of it;
 * `PositionOf` and `AddMaster` do not lock and expect their caller to hold it.
 */
#include "store/master_table.h"

#include <algorithm>

namespace QZ {

bool MasterTable::Learn(const MasterEntries& entries) {
  const std::lock_guard lock(mutex_);
  for (const MasterEntry& entry : entries) {
    const std::optional<std::uint32_t> position =
        entry.position <= kMaxKeySpace ? AddMaster(entry.identity) : std::nullopt;
    // Entries before the one that does not fit stay learned. An empty list never gets here, so
    // `front()` below is valid.
    if (!position) return false;
    keySpaces_.try_emplace({entries.front().identity, entry.position}, *position);
  }
  return true;
}

void MasterTable::Mirror(const MasterEntries& entries, const KeySpaces& keySpaces) {
  const std::lock_guard lock(mutex_);
  // The table only grows, so positions already in use stay valid; `at` throws for a position
  // beyond it.
  identities_.resize(std::max(identities_.size(), entries.size()));
  for (const MasterEntry& entry : entries) identities_.at(entry.position) = entry.identity;
  keySpaces_.insert(keySpaces.begin(), keySpaces.end());
  changed_.notify_all();
}

std::optional<std::uint32_t> MasterTable::FindMaster(const HypervisorAddress& identity) const {
  const std::lock_guard lock(mutex_);
  return PositionOf(identity);
}

std::optional<HypervisorAddress> MasterTable::GetMaster(std::uint32_t position) const {
  const std::lock_guard lock(mutex_);
  if (position >= identities_.size()) return std::nullopt;
  return identities_[position];
}

std::uint32_t MasterTable::MasterCount() const {
  const std::lock_guard lock(mutex_);
  return static_cast<std::uint32_t>(identities_.size());
}

MasterEntries MasterTable::GetEntries() const {
  const std::lock_guard lock(mutex_);
  MasterEntries entries;
  for (const HypervisorAddress& identity : identities_) {
    entries.push_back({static_cast<std::uint32_t>(entries.size()), identity});
  }
  return entries;
}

KeySpaces MasterTable::GetKeySpaces() const {
  const std::lock_guard lock(mutex_);
  return keySpaces_;
}

std::optional<std::uint32_t> MasterTable::AwaitMaster(const HypervisorAddress& identity) const {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return waitsEnded_ || PositionOf(identity); });
  // Looked up again, because the wait also ends through `EndWaits` with the master still missing.
  return PositionOf(identity);
}

void MasterTable::EndWaits() {
  const std::lock_guard lock(mutex_);
  waitsEnded_ = true;
  changed_.notify_all();
}

std::optional<StoreKey> MasterTable::Translate(const HypervisorAddress& origin, StoreKey key,
                                               std::chrono::milliseconds patience) const {
  if (isFixedKey(key)) return key;
  const KeySpaces::key_type space{origin, keySpaceOf(key)};
  std::unique_lock lock(mutex_);
  if (patience.count() > 0)
    changed_.wait_for(lock, patience, [&] { return waitsEnded_ || keySpaces_.contains(space); });
  const auto found = keySpaces_.find(space);
  if (found == keySpaces_.end()) return std::nullopt;
  // Say `origin` numbers itself 0 and `Learn` put it at 2 here: its key with space 0 and serial 5
  // becomes space 2, serial 5.
  return StoreKey{found->second} << kKeySpaceShift | (key & kSerialMask);
}

std::optional<std::uint32_t> MasterTable::PositionOf(const HypervisorAddress& identity) const {
  const auto found = std::find(identities_.begin(), identities_.end(), identity);
  if (found == identities_.end()) return std::nullopt;
  return static_cast<std::uint32_t>(found - identities_.begin());
}

std::optional<std::uint32_t> MasterTable::AddMaster(const HypervisorAddress& identity) {
  if (const std::optional<std::uint32_t> known = PositionOf(identity)) return known;
  const auto position = static_cast<std::uint32_t>(identities_.size());
  // Positions double as key spaces, so the table holds at most kMaxKeySpace + 1 masters.
  if (position > kMaxKeySpace) return std::nullopt;
  identities_.push_back(identity);
  // Our own clients pass keys of that master to each other, in our numbering.
  keySpaces_.try_emplace({identities_.front(), position}, position);
  return position;
}

bool MasterTable::SortsFirst(std::uint32_t a, std::uint32_t b) const {
  const std::lock_guard lock(mutex_);
  // Identities give the same order on masters that number each other differently. Positions decide
  // only when one is not in the table.
  return std::max(a, b) < identities_.size() ? identities_[a] < identities_[b] : a < b;
}

}  // namespace QZ
