#pragma once

#include <cstdint>
#include <map>

#include "store/store_request.h"

namespace QZ {

/// The versions, by counter, that the peers have yet to acknowledge, and the requests that wait for them.
class PendingVersions {
 public:
  void Register(std::uint64_t counter) { ++versions_[counter].count; }
  /// The last release of a counter appends its requests to `released`.
  void Release(std::uint64_t counter, HeldMessages& released);
  /// Keeps the request if a version up to `counter` is pending.
  bool Hold(std::uint64_t counter, const Binary& bytes, const Channel& channel);
  /// The invalid counter when nothing is pending.
  std::uint64_t LowestPending() const {
    return versions_.empty() ? VersionStamp::kInvalidCounter : versions_.begin()->first;
  }

 private:
  struct PendingVersion {
    std::uint32_t count = 0;
    std::vector<HeldMessage> held;
  };

  std::map<std::uint64_t, PendingVersion> versions_;
};

}  // namespace QZ
