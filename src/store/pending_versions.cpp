/*
 * Counts the registrations of each version and hands over its waiting requests when the last one
 * is released.
 */
#include "store/pending_versions.h"

namespace QZ {

void PendingVersions::Release(std::uint64_t counter, HeldMessages& released) {
  const auto version = versions_.find(counter);
  if (version == versions_.end() || --version->second.count > 0) return;
  for (HeldMessage& message : version->second.held) released.push_back(std::move(message));
  versions_.erase(version);
}

bool PendingVersions::Hold(std::uint64_t counter, const Binary& bytes, const Channel& channel) {
  const auto later = versions_.upper_bound(counter);
  if (later == versions_.begin()) return false;
  // With 5 and 8 pending, a request for 7 waits under 5.
  std::prev(later)->second.held.push_back({bytes, channel});
  return true;
}

}  // namespace QZ
