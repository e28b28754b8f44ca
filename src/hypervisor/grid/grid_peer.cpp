/*
 * Works out a peer's GPU share from the probes stored with it, and converts addresses from and to
 * JSON.
 */
#include "hypervisor/grid/grid_peer.h"

#include <qz/core/json/jistream.h>

namespace QZ {

double GridPeer::GpuPercent(uint32_t estimateInMB) const {
  if (estimateInMB == 0) return 0;
  const JSON::JIStream gpu = JSON::JIStream(probes).ReadObject("gpu");
  const double used = static_cast<double>(estimateInMB) + gpu.ReadUint32("estimatedMemory");
  const double total = gpu.ReadUint32("totalMemory");
  // An estimate of 2000 with 4000 in use out of 8000 gives 75. A total of 0 gives 100 without
  // dividing by it.
  return used < total ? used * 100.0 / total : 100.0;
}

HypervisorAddress readAddress(const JSON::JIStream& json) {
  HypervisorAddress address;
  address.Read(json);
  return address;
}

JSON::JOStream toJson(const HypervisorAddress& address) {
  JSON::JOStream json;
  address.Serialize(json);
  return json;
}

}  // namespace QZ
