/*
 * Caps the connections that strangers hold at once, in total and per address. Admit counts one and
 * hands out a ticket, whose reset or destruction gives the place back through Release. One mutex
 * guards both counts, which change together.
 */
#include "transport/connection_quota.h"

#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>

#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

/// What a limit reads as when it is infinite or cannot be read: beyond that, memory is the bound.
constexpr rlim_t kLargestCountedLimit = 1 << 20;

std::size_t softDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return kLargestCountedLimit;
  return static_cast<std::size_t>(std::min(limit.rlim_cur, kLargestCountedLimit));
}

ConnectionQuota::Bounds strangerBounds() {
  const std::size_t limit = softDescriptorLimit();
  const std::size_t total = limit - limit / StrangerBounds::kReservedDescriptorsDivisor;
  // A small total can divide to 0; the floor of 1 still lets an address connect.
  return {.total = total,
          .perAddress = std::max<std::size_t>(total / StrangerBounds::kDescriptorSharesPerAddress, 1)};
}

}  // namespace

void ConnectionQuota::Ticket::Reset() {
  // Clearing quota_ first makes a repeated Reset, or the destructor after it, do nothing, so a
  // place is released once.
  if (quota_ != nullptr) std::exchange(quota_, nullptr)->Release(address_);
}

ConnectionQuota::Ticket ConnectionQuota::Admit(const std::string& address) {
  const Bounds bounds = bounds_();
  const std::lock_guard lock(mutex_);
  // Bounds may shrink below held_: with 10 held and a total now 8, tickets stay and admission
  // resumes at 7.
  if (held_ >= bounds.total) return {};
  std::size_t& ofAddress = byAddress_[address];
  if (ofAddress >= bounds.perAddress) return {};
  ++ofAddress;
  ++held_;
  return {this, address};
}

// Repeats Admit's tests under a separate lock, so a place freed since the refusal can leave this
// empty.
std::string ConnectionQuota::DescribeRefusal(const std::string& address) const {
  const Bounds bounds = bounds_();
  const std::lock_guard lock(mutex_);
  if (held_ >= bounds.total)
    return fmt::format("the peers of ports open to strangers hold {} connections already, all that they may",
                       held_);
  const auto found = byAddress_.find(address);
  if (found == byAddress_.end() || found->second < bounds.perAddress) return {};
  return fmt::format(
      "that address holds {} connections already, all that one address may of the {} left to "
      "strangers",
      found->second, bounds.total);
}

std::size_t ConnectionQuota::GetHeld() const {
  const std::lock_guard lock(mutex_);
  return held_;
}

void ConnectionQuota::Release(const std::string& address) {
  const std::lock_guard lock(mutex_);
  --held_;
  // Erasing at zero keeps the map from growing with every address ever admitted.
  if (const auto entry = byAddress_.find(address); entry != byAddress_.end() && --entry->second == 0) {
    byAddress_.erase(entry);
  }
}

ConnectionQuota& strangerDescriptors() {
  // Never destroyed: connections may outlive the statics.
  static auto* const quota = new ConnectionQuota(strangerBounds);
  return *quota;
}

}  // namespace QZ
