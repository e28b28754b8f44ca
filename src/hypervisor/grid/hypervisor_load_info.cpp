/*
 * Turns a load record into JSON and back, and works out how full the memory would be after a
 * further launch. Write and Read must agree on the keys, since one hypervisor reads what another
 * has written.
 */
#include "hypervisor/grid/hypervisor_load_info.h"

#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>

namespace QZ {

HypervisorLoadInfo HypervisorLoadInfo::Read(const JSON::JIStream& json) {
  HypervisorLoadInfo load{.cpuLoad = json.ReadDouble("cpuLoad"),
                          .availableMemory = json.ReadUint32("availableMemory"),
                          .totalMemory = json.ReadUint32("totalMemory"),
                          .hypervisorLoad = json.ReadDouble("hypervisorLoad"),
                          .nodesLoad = json.ReadDouble("nodesLoad"),
                          .hasNodes = json.ReadBoolean("hasNodes"),
                          .freeze = json.ReadBoolean("freeze"),
                          .podDefVersion = json.ReadStdString("podDefVersion")};
  for (const JSON::JIStream& pool : json.ReadObjects("nodesLoadPerPool")) {
    // If a pool is listed twice, the last load wins.
    load.nodesLoadPerPool[pool.ReadStdString("pool")] = pool.ReadDouble("nodesLoad");
  }
  return load;
}

void HypervisorLoadInfo::Write(JSON::JOStream& out) const {
  std::vector<JSON::JOStream> pools;
  for (const auto& [pool, load] : nodesLoadPerPool)
    pools.emplace_back().Add("pool", pool).Add("nodesLoad", load);
  out.Add("cpuLoad", cpuLoad)
      .Add("availableMemory", availableMemory)
      .Add("totalMemory", totalMemory)
      .Add("hypervisorLoad", hypervisorLoad)
      .Add("nodesLoad", nodesLoad)
      .Add("hasNodes", hasNodes)
      .Add("freeze", freeze)
      .Add("podDefVersion", podDefVersion)
      .Add("nodesLoadPerPool", pools);
}

double HypervisorLoadInfo::RamPercent(uint32_t estimateInMB) const {
  if (totalMemory == 0) return 0;
  // The values are unsigned, so a larger estimate would wrap around instead of going below zero.
  // With 2000 of 8000 MB available, 1000 more give (8000 - 1000) * 100 / 8000 = 87.5, and 3000
  // more give 100.
  const double free = availableMemory >= estimateInMB ? availableMemory - estimateInMB : 0;
  return (totalMemory - free) * 100.0 / totalMemory;
}

}  // namespace QZ
