#pragma once

#include <cstdint>
#include <string>

#include <qz/core/node_uid.h>

#include "hypervisor/graph/memory_estimate.h"

namespace JSON {
class JOStream;
}

namespace QZ {

/// A web client attached to a node. It outlives the client's own vertex, which may leave the hypervisor as
/// soon as its direct connections stand.
struct ClientRecord {
  /// Adds the members that monitoring shows.
  void Write(JSON::JOStream& out) const;

  NodeUid uid = nullptr;
  std::string pool;
  std::string casUser;
  std::string host;
  /// The client's host name and the port of its hypervisor.
  std::string name;
  uint32_t start = 0;
  int32_t useCount = 0;
  MemoryEstimate estimates;
  bool java = false;
  bool web = false;
};

}  // namespace QZ
