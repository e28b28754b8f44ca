/*
 * Counts failures per exact command line over a sliding window, dropping expired entries from the
 * front, so the times passed in must not go backwards.
 */
#include "hypervisor/pools/respawn_history.h"

#include <algorithm>

namespace QZ {

bool RespawnHistory::AdmitFailure(const std::string& commandLine, double now) {
  while (!failures_.empty() && now - failures_.front().time > kWindowInSeconds) failures_.pop_front();
  const auto earlier =
      static_cast<std::size_t>(std::ranges::count(failures_, commandLine, &Failure::commandLine));
  // With four earlier failures still in the window, the fifth is refused.
  if (earlier + 1 >= kMaxFailures) return false;
  failures_.push_back({commandLine, now});
  return true;
}

}  // namespace QZ
