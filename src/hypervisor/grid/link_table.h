#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

#include "transport/hypervisor_address.h"

namespace QZ {

enum class LinkResult { kSucceeded, kFailed };

/// The links that a hypervisor wants to keep, and when each is next worth an attempt to repair it.
/// Times are seconds on the caller's clock. Not thread-safe.
class LinkTable {
 public:
  /// The wait after a failed attempt is `retryDelay` doubled for each failure; a link that has failed more
  /// than `maxTries` times is given up.
  LinkTable(double retryDelay, int32_t maxTries) : retryDelay_(retryDelay), maxTries_(maxTries) {}

  /// Neither changes a link that is known already.
  void AddLink(const HypervisorAddress& address) { links_.try_emplace(address); }
  void AddLinks(const std::vector<JSON::JIStream>& addresses);
  void Clear() { links_.clear(); }

  bool Contains(const HypervisorAddress& address) const { return links_.contains(address); }
  bool IsStopped(const HypervisorAddress& address) const;

  /// That hypervisor has announced its stop. The link is remembered for a minute, so that peers who have yet
  /// to hear of it cannot bring it back.
  void Stop(const HypervisorAddress& address, double now);
  /// One object for each stopped link, and the merging of another hypervisor's; our own stops prevail.
  std::vector<JSON::JOStream> WriteStopped() const;
  void MergeStopped(const std::vector<JSON::JIStream>& links);

  /// The links whose wait is over, which then begins again.
  std::vector<HypervisorAddress> TakeDue(double now);
  void SetResult(const HypervisorAddress& address, LinkResult result);
  /// Forgets the links that stopped long ago or failed too often.
  void Expire(double now);

 private:
  struct LinkState {
    double stoppedTime = 0;
    double lastAttempt = 0;
    int32_t tries = 0;
    bool stopped = false;
  };

  const double retryDelay_;
  const int32_t maxTries_;
  std::map<HypervisorAddress, LinkState> links_;
};

}  // namespace QZ
