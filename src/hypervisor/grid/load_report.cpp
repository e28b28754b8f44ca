#include "hypervisor/grid/load_report.h"

#include <algorithm>

#include "core/time_format.h"
#include "hypervisor/grid/grid_peer.h"

namespace QZ {

void writeLoadReport(std::span<const GridPeer> peers, int32_t vmInitialCount, bool anyVmMayScaleIn,
                     JSON::JOStream& out) {
  const auto counts = [&](const GridPeer& peer) { return peer.responsive && peer.group == peers[0].group; };
  const bool surplus = std::ranges::count_if(peers, counts) > vmInitialCount;
  const auto isDispensable = [&](const GridPeer& peer) {
    return vmInitialCount == 0 ||
           (surplus && (anyVmMayScaleIn || (peer.vmInstanceNumber != 0 && !peer.IsOwn())));
  };

  std::vector<double> cpuLoads, ramPercents, hypervisorLoads, nodesLoads;
  std::map<std::string, std::vector<double>> poolLoads;
  std::vector<JSON::JOStream> machines;
  std::vector<std::string> probes;
  for (const GridPeer& peer : peers) {
    if (!counts(peer) || peer.load.freeze) continue;
    cpuLoads.push_back(peer.load.cpuLoad);
    ramPercents.push_back(peer.load.RamPercent(0));
    hypervisorLoads.push_back(peer.load.hypervisorLoad);
    nodesLoads.push_back(peer.load.nodesLoad);
    for (const auto& [pool, load] : peer.load.nodesLoadPerPool) poolLoads[pool].push_back(load);
    machines.emplace_back()
        .Add("name", peer.vmInstanceId)
        .Add("canScalein", !peer.load.hasNodes && isDispensable(peer));
    probes.push_back(peer.probes.ToString());
  }

  std::vector<JSON::JOStream> pools;
  for (const auto& [pool, loads] : poolLoads) pools.emplace_back().Add("pool", pool).Add("nodesLoad", loads);
  out.Add("cacheUpdateTime", formatTime(std::chrono::system_clock::now(), TimeZone::kLocal))
      .Add("cpuLoad", cpuLoads)
      .Add("ramPercent", ramPercents)
      .Add("hypervisorLoad", hypervisorLoads)
      .Add("nodesLoad", nodesLoads)
      .Add("nodesLoadPerPool", pools)
      .Add("vmInstanceId", machines)
      .Add("probes", probes);
}

}  // namespace QZ
