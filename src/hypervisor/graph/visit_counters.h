#pragma once

#include <cstdint>
#include <map>

#include "transport/hypervisor_address.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

/// How often a request that travels through the grid has been at each hypervisor, and which of them have
/// excluded themselves. It travels with the request as "visited".
class VisitCounters {
 public:
  static VisitCounters Read(const JSON::JIStream& request);
  void Write(JSON::JOStream& request) const;

  /// Neither changes a marked address.
  void Increment(const HypervisorAddress& address);
  void Decrement(const HypervisorAddress& address);

  /// At least two visits; a mark is none.
  bool WasRevisited(const HypervisorAddress& address) const { return CountOf(address) >= 2; }
  bool IsMarked(const HypervisorAddress& address) const { return CountOf(address) == kMarked; }
  /// Lifting a mark starts the count again at 0.
  void SetMarked(const HypervisorAddress& address, bool marked);

 private:
  static constexpr int32_t kMarked = -1;

  int32_t CountOf(const HypervisorAddress& address) const;

  std::map<HypervisorAddress, int32_t> counts_;
};

}  // namespace QZ
