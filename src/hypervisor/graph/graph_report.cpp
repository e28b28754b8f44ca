#include "hypervisor/graph/graph_report.h"

#include <set>

#include <qz/core/clock.h>

#include "core/json/optional_members.h"
#include "hypervisor/graph/node_description.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/settings/pool_settings.h"
#include "system/processes.h"

namespace QZ {
namespace {

void writeState(const GraphNode& node, JSON::JOStream& out) {
  out.Add("local", !node.GetClient().IsWebSocket());
  addIfSet(out, "preDeclared", node.IsLaunching());
  addIfSet(out, "casTag", node.GetFirstCasUser());
  addIfSet(out, "hostTag", node.GetFirstHost());
  addIfSet(out, "revision", node.GetIdentity().revision);
  addIfSet(out, "tenant", node.GetTenant());
  addIfSet(out, "provisioning", node.GetLaunchTime());
  addIfSet(out, "start", node.GetStartTime());
  addIfSet(out, "end", node.GetStopTime());
}

void writeListeners(const NodeListeners& listeners, JSON::JOStream& out) {
  addIfSet(out, "shm", listeners.shmSeed);
  if (listeners.socketPort != 0) out.Add("port", listeners.socketPort).Add("socketSsl", listeners.socketSsl);
  if (listeners.webPort != 0) out.Add("websocket", listeners.webPort).Add("ssl", listeners.webSsl);
  addIfSet(out, "url", listeners.webSocketUrl);
}

void writeProcess(const GraphNode& node, JSON::JOStream& out) {
  if (node.HasMemoryEstimate()) {
    const MemoryEstimate estimate = node.GetEstimatedMemory();
    addIfSet(out, "estimatedMemoryOverride", estimate.memoryInMB);
    addIfSet(out, "estimatedGPUMemoryOverride", estimate.gpuMemoryInMB);
  }
  const int32_t pid = node.GetPid();
  if (pid <= 0 || !node.GetClient().IsLocal()) return;
  out.Add("pid", pid);
  if (std::string name; getProcessName(pid, name)) out.Add("process", name);
  if (uint64_t bytes = 0; getProcessMemory(bytes, pid)) out.Add("physicalMemUsed", bytes);
}

void writePoolRules(const GraphNode& node, JSON::JOStream& out) {
  if (!node.GetPoolSettings()) return;
  const AutoScalingCriterion& rules = node.GetPoolSettings()->criterion;
  addIfSet(out, "unavailable", node.GetIdentifier().empty() && !node.IsReady());
  out.Add("timeoutInSeconds",
          node.HasReducedTimeout() ? rules.GetReducedTimeoutInSeconds() : rules.GetTimeoutInSeconds());
  if (const auto deadline = node.GetIdleDeadline()) out.Add("timeout", *deadline - getCurrentTime());
  addIfSet(out, "limitToFirstCASUser", node.LimitsToFirstCasUser());
  addIfSet(out, "limitToFirstTenant", node.LimitsToFirstTenant());
}

class GraphReport {
 public:
  GraphReport(const NodeGraph& graph, const GraphReportOptions& options) : graph_(graph), options_(options) {}

  void Write(JSON::JOStream& out) const {
    std::vector<JSON::JOStream> nodes;
    std::vector<std::string> stores;
    for (const GraphNode* node : graph_.Nodes()) {
      if (options_.excludeDistant && node->IsDistant()) continue;
      const std::string& pool = node->GetPool();
      if (pool.starts_with(kStoreMasterPoolPrefix))
        stores.push_back(pool.substr(kStoreMasterPoolPrefix.size()));
      if (Shows(*node)) nodes.push_back(WriteMonitoring(*node));
    }
    out.Add("nodes", nodes).Add("stores", stores);
  }

 private:
  bool Shows(const GraphNode& node) const {
    return !options_.excludeReserved || !isReservedPool(node.GetPool());
  }

  JSON::JOStream WriteMonitoring(const GraphNode& node) const {
    JSON::JOStream out;
    writeIdentity(node, out);
    writeState(node, out);
    writeListeners(node.Listeners(), out);
    writeProcess(node, out);
    writePoolRules(node, out);
    out.Add("clients", WriteClients(node));
    if (options_.pendingRequestsOf) addIfSet(out, "pendingConnections", options_.pendingRequestsOf(node));
    return out;
  }

  /// The arranged connections, then the peers that only hold or await the node, then the web clients.
  std::vector<JSON::JOStream> WriteClients(const GraphNode& node) const {
    std::set<ClientId> unlinked;
    for (const ConnectWithRequest& request : node.GetConnectWith()) unlinked.insert(request.requester);
    for (const auto& [id, count] : node.GetConnections()) unlinked.insert(id);

    std::vector<JSON::JOStream> clients;
    for (const PendingConnection& link : node.ConnectionStatus()) {
      unlinked.erase(link.peer->GetId());
      if (!Shows(*link.peer)) continue;
      JSON::JOStream& client = clients.emplace_back().Add("type", nameOf(link.kind));
      const NodeListeners::Progress progress = node.Listeners()[link.kind];
      addIfSet(client, "pending", progress.requested && !progress.declared);
      writeDescription(*link.peer, client);
    }
    for (const ClientId id : unlinked) {
      const GraphNode* peer = graph_.FindNodeById(id);
      if (peer && Shows(*peer)) writeDescription(*peer, clients.emplace_back());
    }
    for (const auto& [id, record] : node.GetClientRecords()) {
      JSON::JOStream& client = clients.emplace_back().Add("type", nameOf(ConnectionKind::kWebSocket));
      writeClientId(client, id);
      record.Write(client);
    }
    return clients;
  }

  const NodeGraph& graph_;
  const GraphReportOptions& options_;
};

}  // namespace

void writeGraphReport(const NodeGraph& graph, const GraphReportOptions& options, JSON::JOStream& out) {
  GraphReport(graph, options).Write(out);
}

}  // namespace QZ
