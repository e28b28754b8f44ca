#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "hypervisor/grid/distant_nodes.h"
#include "hypervisor/grid/external_scaler.h"
#include "hypervisor/grid/link_handshake.h"
#include "hypervisor/grid/link_keeper.h"
#include "hypervisor/grid/provisioning.h"
#include "hypervisor/grid/scale_exchange.h"

namespace QZ {

/// What this hypervisor does together with the others: links and their repair, distant nodes, provisioning
/// and the exchange that keeps two of them from launching the same node. Compute thread only.
class GridCoordinator {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    NodeLifecycle& lifecycle;
    PoolTable& pools;
    PoolScheduler& scheduler;
    ProcessSupervisor& processes;
    HypervisorGrid& grid;
    ElasticScaling& elasticScaling;
  };

  explicit GridCoordinator(const Needs& needs);

  void AddRoutes(MessageRouter& router);

  /// Starts a link that nobody waits for. False when the target cannot be reached. Called from the facade's
  /// thread, which it blocks while it connects; messages are routed meanwhile.
  bool DoLink(const std::string& host, uint32_t port);
  /// Whether a "link" request is being served.
  bool IsLinkPending() const;

  /// Once in each supervision pass: expires old links, sends "infos" and looks for silent hypervisors.
  void ExchangeInfos(double now);
  /// At the end of each pass: counts it, and repairs the lost links when their turn has come.
  void RepairLinksWhenDue();
  /// A housekeeping process has ended; if it was the link repair, the next one may start.
  void OnHousekeepingEnded(const std::string& commandLine);

  /// Asks the grid for leave to create a node; once it is granted, `request` comes back as "doScaling".
  void StartScaleRequest(std::string_view identifier, std::string_view pool, const JSON::JOStream& request,
                         const GraphNode& requester, const TraceContext& trace);
  /// The nodes of this hypervisor that are bound to the tenant, and to that user of it.
  TenantNodeCounts CountNodesByTenant(std::string_view user, std::string_view tenant) const;

  /// Asks the external scaler for `number` nodes of the pool in all, unless it was asked for as many before.
  void RequestScaleOut(int32_t number, std::string_view pool, std::string_view reason);
  /// Asks it for one node less than last time, naming the pod to remove.
  void RequestScaleIn(std::string_view pool, std::string_view reason, std::string_view podId);

 private:
  DistantNodes distantNodes_;
  LinkKeeper keeper_;
  LinkHandshake handshake_;
  ScaleExchange scaleExchange_;
  Provisioning provisioning_;
  ExternalScaler scaler_;
};

}  // namespace QZ
