#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <qz/core/json/jostream.h>

#include "engine/client.h"
#include "hypervisor/grid/hypervisor_load_info.h"
#include "transport/hypervisor_address.h"

namespace QZ {

/// One hypervisor of the grid, this one included.
struct GridPeer {
  bool IsOwn() const { return id == 0; }
  /// The share of GPU memory in use, in percent, once `estimateInMB` more are taken; 0 without an estimate.
  double GpuPercent(uint32_t estimateInMB) const;

  Client connection;
  HypervisorAddress address;
  /// Our own number for it: 0 for ourselves, and never given twice.
  uint32_t id = 0;
  bool responsive = true;
  std::string group;
  std::string vmInstanceId;
  int32_t vmInstanceNumber = -1;
  /// Its user nodes with a process, as far as our graph has them.
  int32_t nodeCount = 0;
  HypervisorLoadInfo load;
  JSON::JOStream probes;
  std::vector<std::string> monitoringUsers;
  bool simulController = false;
};

/// The address whose members stand in `json`, and such an object.
HypervisorAddress readAddress(const JSON::JIStream& json);
JSON::JOStream toJson(const HypervisorAddress& address);

/// Whether others could not reach us under this name.
inline bool isLoopbackName(std::string_view host) { return host == "127.0.0.1" || host == "localhost"; }

}  // namespace QZ
