#pragma once

#include <atomic>
#include <cstdint>

namespace QZ {

/// The shared memory through which whoever ordered a stop learns that the hypervisor's run is over. The
/// requester creates it, without a context id, and sends its seed with "stop".
struct StopWaitArea {
  /// Becomes 1 last, so that a reader who sees it also sees the other word. The hypervisor then wakes
  /// whoever sleeps on it; a reader still looks now and then, for a hypervisor of a release that does not.
  std::atomic<uint32_t> ended;
  /// 1 when a process that the hypervisor executed has failed.
  std::atomic<uint32_t> processFailure;
};
static_assert(sizeof(StopWaitArea) == 8 && std::atomic<uint32_t>::is_always_lock_free);

}  // namespace QZ
