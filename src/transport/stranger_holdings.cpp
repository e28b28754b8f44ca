/*
 * A Claim passes its changes on to its holdings, where Add checks both limits and counts under one
 * lock and Remove gives back. The claim's own `bytes_` records what has to be returned when it is
 * reset or destroyed.
 */
#include "transport/stranger_holdings.h"

#include <algorithm>

#include "transport/stranger_bounds.h"

namespace QZ {

bool StrangerHoldings::Claim::Grow(std::size_t bytes) {
  if (holdings_ == nullptr || !holdings_->Add(address_, bytes)) return false;
  bytes_ += bytes;
  return true;
}

void StrangerHoldings::Claim::Shrink(std::size_t bytes) {
  // Clamped so that a claim cannot give back bytes that another one counted, which could wrap the
  // shared counters.
  bytes = std::min(bytes, bytes_);
  if (holdings_ == nullptr || bytes == 0) return;
  holdings_->Remove(address_, bytes);
  bytes_ -= bytes;
}

void StrangerHoldings::Claim::Reset() {
  Shrink(bytes_);
  holdings_ = nullptr;
}

std::optional<StrangerHoldings::Claim> StrangerHoldings::Take(std::string address, std::size_t bytes) {
  Claim claim = Open(std::move(address));
  if (!claim.Grow(bytes)) return std::nullopt;
  return claim;
}

std::size_t StrangerHoldings::GetHeld() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

bool StrangerHoldings::Add(const std::string& address, std::size_t bytes) {
  if (bytes == 0) return true;
  const std::lock_guard lock(mutex_);
  // Compared by subtraction, since `held_` + `bytes` could overflow while `held_` never passes the
  // limit. With a limit of 100 and 4 shares per address, one that holds 20 gets 5 more but not 6.
  if (bytes > limit_ - held_) return false;
  std::size_t& ofAddress = byAddress_[address];
  if (bytes > perAddress_ - ofAddress) {
    // The lookup above has just made this entry; left behind, refused addresses would pile up in
    // the map.
    if (ofAddress == 0) byAddress_.erase(address);
    return false;
  }
  ofAddress += bytes;
  held_ += bytes;
  return true;
}

void StrangerHoldings::Remove(const std::string& address, std::size_t bytes) {
  const std::lock_guard lock(mutex_);
  held_ -= bytes;
  const auto entry = byAddress_.find(address);
  if (entry != byAddress_.end() && (entry->second -= bytes) == 0) byAddress_.erase(entry);
}

// Never destroyed: connections and subscriptions may outlive the statics.

StrangerHoldings& compressionStates() {
  static auto* const holdings = new StrangerHoldings(StrangerBounds::kCompressionStateBytes,
                                                     StrangerBounds::kCompressionStateSharesPerAddress);
  return *holdings;
}

StrangerHoldings& strangerSubscriptions() {
  static auto* const holdings =
      new StrangerHoldings(StrangerBounds::kSubscriptionBytes, StrangerBounds::kSubscriptionSharesPerAddress);
  return *holdings;
}

}  // namespace QZ
