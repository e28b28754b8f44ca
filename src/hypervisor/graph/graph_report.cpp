#include "hypervisor/graph/graph_report.h"

#include <set>

#include <qz/core/clock.h>

#include "core/json/optional_members.h"
#include "hypervisor/graph/node_description.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/settings/pool_settings.h"
#include "system/processes.h"
#include "transport/stranger_bounds.h"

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

/// The vertex of a peer of a WebSocket port, which shows what a stranger has said.
bool isStranger(const GraphNode& node) { return !node.GetClient().IsVouchedFor(); }

/// What the report shows of strangers, as much as `StrangerBounds::kGraphBytesOfStrangers` allows: once an
/// entry no longer fits, no other entry of theirs is shown.
class StrangersShare {
 public:
  /// Whether another entry may still be shown: the cheap test before one is written.
  bool IsLeft() const { return left_; }
  /// Counts `entry`; false when it does not fit, and nothing is then left.
  bool Take(const JSON::JOStream& entry) {
    const std::size_t size = entry.ToString().size();
    left_ = left_ && taken_ + size <= StrangerBounds::kGraphBytesOfStrangers;
    if (left_) taken_ += size;
    return left_;
  }

 private:
  std::size_t taken_ = 0;
  bool left_ = true;
};

class GraphReport {
 public:
  GraphReport(const NodeGraph& graph, const GraphReportOptions& options) : graph_(graph), options_(options) {}

  void Write(JSON::JOStream& out) {
    std::vector<JSON::JOStream> nodes;
    std::vector<std::string> stores;
    std::size_t leftOut = 0;
    for (const GraphNode* node : graph_.Nodes()) {
      if (options_.excludeDistant && node->IsDistant()) continue;
      const std::string& pool = node->GetPool();
      if (pool.starts_with(kStoreMasterPoolPrefix))
        stores.push_back(pool.substr(kStoreMasterPoolPrefix.size()));
      if (!Shows(*node)) continue;
      if (!Add(isStranger(*node), nodes, [&](JSON::JOStream& entry) { entry = WriteMonitoring(*node); }))
        ++leftOut;
    }
    out.Add("nodes", nodes).Add("stores", stores);
    addIfSet(out, "nodesLeftOut", leftOut);
  }

 private:
  bool Shows(const GraphNode& node) const {
    return !options_.excludeReserved || !isReservedPool(node.GetPool());
  }

  JSON::JOStream WriteMonitoring(const GraphNode& node) {
    JSON::JOStream out;
    writeIdentity(node, out);
    writeState(node, out);
    writeListeners(node.Listeners(), out);
    writeProcess(node, out);
    writePoolRules(node, out);
    WriteClients(node, out);
    if (options_.pendingRequestsOf) addIfSet(out, "pendingConnections", options_.pendingRequestsOf(node));
    return out;
  }

  /// The arranged connections, then the peers that only hold or await the node, then the web clients; those
  /// of strangers as long as their share of the report lasts.
  void WriteClients(const GraphNode& node, JSON::JOStream& out) {
    std::set<ClientId> unlinked;
    for (const ConnectWithRequest& request : node.GetConnectWith()) unlinked.insert(request.requester);
    for (const auto& [id, count] : node.GetConnections()) unlinked.insert(id);

    std::vector<JSON::JOStream> clients;
    std::size_t leftOut = 0;
    const auto add = [&](const GraphNode* peer, const auto& write) {
      if (!Add(peer == nullptr || isStranger(*peer), clients, write)) ++leftOut;
    };
    for (const PendingConnection& link : node.ConnectionStatus()) {
      unlinked.erase(link.peer->GetId());
      if (!Shows(*link.peer)) continue;
      add(link.peer, [&](JSON::JOStream& client) {
        client.Add("type", nameOf(link.kind));
        const NodeListeners::Progress progress = node.Listeners()[link.kind];
        addIfSet(client, "pending", progress.requested && !progress.declared);
        writeDescription(*link.peer, client);
      });
    }
    for (const ClientId id : unlinked) {
      const GraphNode* peer = graph_.FindNodeById(id);
      if (peer && Shows(*peer)) add(peer, [&](JSON::JOStream& client) { writeDescription(*peer, client); });
    }
    // Each web client has reached the node through a WebSocket port.
    for (const auto& [id, record] : node.GetClientRecords()) {
      add(nullptr, [&](JSON::JOStream& client) {
        client.Add("type", nameOf(ConnectionKind::kWebSocket));
        writeClientId(client, id);
        record.Write(client);
      });
    }
    out.Add("clients", clients);
    addIfSet(out, "clientsLeftOut", leftOut);
  }

  /// Appends to `entries` what `write` writes, unless it is a stranger's and their share of the report is
  /// spent; false when it was left out.
  template <class Write>
  bool Add(bool stranger, std::vector<JSON::JOStream>& entries, const Write& write) {
    if (stranger && !strangers_.IsLeft()) return false;
    JSON::JOStream entry;
    write(entry);
    if (stranger && !strangers_.Take(entry)) return false;
    entries.push_back(std::move(entry));
    return true;
  }

  const NodeGraph& graph_;
  const GraphReportOptions& options_;
  StrangersShare strangers_;
};

}  // namespace

void writeGraphReport(const NodeGraph& graph, const GraphReportOptions& options, JSON::JOStream& out) {
  GraphReport(graph, options).Write(out);
}

}  // namespace QZ
