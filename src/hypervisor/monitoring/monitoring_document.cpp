/*
 * Builds the monitoring document in one pass: probes, identity and graph are always written, and
 * the other sections only when the request asks for them. The probes have to come before the
 * identity, which replaces a member that they may have written. The processor and network readings
 * use state kept between calls, which all requesters share.
 */
#include "hypervisor/monitoring/monitoring_document.h"

#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/core/json/jistream.h>

#include "core/json/optional_members.h"
#include "core/revision.h"
#include "hypervisor/admin_requests.h"
#include "hypervisor/graph/graph_report.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/monitoring/elastic_scaling.h"
#include "hypervisor/monitoring/simulation.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "hypervisor/web_socket_port.h"
#include "system/processes.h"
#include "system/system_information.h"

namespace QZ {
namespace {

void writeDisk(JSON::JOStream& out) {
  // When the counters cannot be read, both members are left out, so that a failure does not look
  // like an idle disk.
  if (uint32_t read = 0, written = 0; getFileIOBytes(read, written)) {
    out.Add("bytesReadPerSecond", read).Add("bytesWrittenPerSecond", written);
  }
}

}  // namespace

// The start time is that of this object's construction, and "sec" repeats it unchanged in every
// document.
MonitoringDocument::MonitoringDocument(const Needs& needs)
    : parts_(needs), startSeconds_(static_cast<uint32_t>(getCurrentTime())) {}

JSON::JOStream MonitoringDocument::Write(const JSON::JIStream& request) {
  JSON::JOStream out;
  parts_.grid.WriteProbes(out);
  WriteIdentity(out);
  if (request.ReadBoolean("cpu")) out.Add("cpu", cpu_.GetValue());
  if (request.ReadBoolean("ram")) WriteMemory(out);
  if (request.ReadBoolean("network")) WriteNetwork(out);
  if (request.ReadBoolean("disk")) writeDisk(out);
  if (request.ReadBoolean("usage"))
    parts_.core.settings.usage.WriteReport(out, UsageStatistics::kCumulativeUsage);
  if (request.ReadBoolean("scalability")) parts_.elasticScaling.WriteStatus(out);
  // The same request may reach several linked hypervisors, and only the one whose address is
  // selected adds its host details.
  if (request.ReadStdString("selectedId") == parts_.core.ownAddress.ToString()) WriteHostDetails(out);
  // Only the presence of "debug" counts, whatever its value.
  WriteGraph(out, request.Exist("debug"));
  return out;
}

void MonitoringDocument::WriteIdentity(JSON::JOStream& out) const {
  const HypervisorCore& core = parts_.core;
  const HypervisorSettingsImpl& settings = core.settings;
  out.Add("hostname", core.ownAddress.hostname)
      .Add("port", core.ownAddress.port)
      .Add("revision", kBuildRevision)
      .Add("sec", startSeconds_)
      .Add("settingsRawFile", settings.GetDocument())
      .Add("group", settings.group);
  // The configured port is shown only while something listens on it.
  if (parts_.webSocketPort.IsListening()) out.Add("websocket", settings.webSocketPort);
  addIfSet(out, "lastSecret", parts_.admin.GetLastSecretTime());
  // The load record has this member too, as of the last supervision pass.
  addIfSet(out.Delete("freeze"), "freeze", core.runState.frozen);
  addIfSet(out, "simulController", settings.IsSimulationController());
  if (settings.HasAuthentication()) parts_.grid.WriteMonitoringUsers(out);
}

// The lambda captures by reference and so may be used only during this call. Distant nodes are
// excluded, since each linked hypervisor describes its own in its own answer.
void MonitoringDocument::WriteGraph(JSON::JOStream& out, bool withReservedPools) const {
  const auto pendingRequestsOf = [&](const GraphNode& node) {
    return parts_.scheduler.WritePendingRequests(node, !withReservedPools);
  };
  writeGraphReport(
      parts_.graph,
      {.excludeReserved = !withReservedPools, .excludeDistant = true, .pendingRequestsOf = pendingRequestsOf},
      out);

  std::vector<std::string> pools;
  pools.reserve(parts_.core.settings.pools.size());
  // The names come from the settings and not from the graph, so a pool without any node is listed
  // too.
  for (const auto& [name, pool] : parts_.core.settings.pools) pools.push_back(name);
  out.Add("provisioning", pools).Add("links", parts_.grid.WritePeers());
}

void MonitoringDocument::WriteMemory(JSON::JOStream& out) const {
  uint32_t available = 0;
  uint32_t total = 0;
  // A simulated load replaces both figures together, so that real and simulated memory are never
  // mixed.
  if (const std::optional<SimulatedLoad> simulated = parts_.simulation.GetLoad()) {
    available = simulated->availableMemoryInMB;
    total = simulated->totalMemoryInMB;
  } else {
    getPhysicalMemoryInMB(available, total);
  }
  // The document gives used memory, not available: 16000 in total with 10000 available is written
  // as 6000. The values are unsigned, so `available` must not exceed `total`.
  out.Add("currentMemory", total - available).Add("totalMemory", total);
}

// Not const, because `networkUsage_` is handed over to be carried from one call to the next.
void MonitoringDocument::WriteNetwork(JSON::JOStream& out) {
  std::vector<JSON::JOStream> interfaces;
  for (const NetworkUsage& usage : getNetworkUsage(networkUsage_)) {
    // `emplace_back` returns the new element, so the chained calls fill it in place.
    interfaces.emplace_back()
        .Add("name", usage.name)
        .Add("download", usage.download)
        .Add("upload", usage.upload);
  }
  out.Add("network", interfaces);
}

void MonitoringDocument::WriteHostDetails(JSON::JOStream& out) const {
  std::string process;
  getProcessName(getPid(), process);
  out.Add("pid", getPid())
      .Add("process", process)
      .Add("os", getSysname())
      .Add("user", getUsername())
      .Add("cores", Cpu::GetNbCores())
      .Add("settingsFilePath", parts_.core.settings.GetSettingsFilePath());

  // Each figure appears only if its query succeeds. The last two queries give a pair of values, of
  // which one is shown.
  if (uint64_t used = 0; getProcessMemory(used)) out.Add("physicalMemUsed", used);
  if (uint64_t left = 0, total = 0; getStorageSpace(left, total)) out.Add("storageSpaceLeft", left);
  if (uint64_t left = 0, total = 0; getPhysicalMemory(left, total)) out.Add("totalPhysicalMemory", total);
}

}  // namespace QZ
