/*
 * Keeps a number per address, in which -1 is a mark and not a count, and carries the map through a
 * request and back. An address without an entry reads as 0, the same as one whose visits were all
 * taken back.
 */
#include "hypervisor/graph/visit_counters.h"

#include <limits>
#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

namespace QZ {

VisitCounters VisitCounters::Read(const JSON::JIStream& request) {
  VisitCounters counters;
  for (const JSON::JIStream& visit : request.ReadObjects("visited")) {
    HypervisorAddress address;
    address.Read(visit);
    // A mark travels as -1 or as its unsigned twin.
    counters.counts_[address] = static_cast<int32_t>(visit.ReadInt64("count"));
  }
  return counters;
}

void VisitCounters::Write(JSON::JOStream& request) const {
  std::vector<JSON::JOStream> visits;
  for (const auto& [address, count] : counts_) {
    // A mark leaves as 4294967295, which Read() takes in as 64 bits and narrows to -1 again.
    address.Serialize(visits.emplace_back().Add("count", static_cast<uint32_t>(count)));
  }
  request.Add("visited", visits);
}

void VisitCounters::Increment(const HypervisorAddress& address) {
  int32_t& count = counts_[address];
  // Stops at the maximum, since signed overflow is undefined.
  if (count != kMarked && count < std::numeric_limits<int32_t>::max()) ++count;
}

void VisitCounters::Decrement(const HypervisorAddress& address) {
  int32_t& count = counts_[address];
  if (count > 0) --count;
}

void VisitCounters::SetMarked(const HypervisorAddress& address, bool marked) {
  // Lifting a mark that is not there changes nothing: a count of 3 stays 3.
  if (marked || IsMarked(address)) counts_[address] = marked ? kMarked : 0;
}

int32_t VisitCounters::CountOf(const HypervisorAddress& address) const {
  const auto found = counts_.find(address);
  return found == counts_.end() ? 0 : found->second;
}

}  // namespace QZ
