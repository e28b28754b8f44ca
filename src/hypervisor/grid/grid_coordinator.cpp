/*
 * Builds the parts that deal with other hypervisors and passes each call on to the one in charge.
 * It keeps no state beyond these parts, and they share the core, graph, pools and grid that the
 * caller hands in by reference, so those must outlive it.
 */
#include "hypervisor/grid/grid_coordinator.h"

#include "hypervisor/hypervisor_core.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "system/process_registry.h"

namespace QZ {

// The handshake takes references to `distantNodes_` and `keeper_`, so both must stay declared
// ahead of it. The lambda captures the process supervisor itself and not `needs`, which may be
// gone once the constructor returns. With a parent pid in the settings the scaler runs in test
// mode.
GridCoordinator::GridCoordinator(const Needs& needs)
    : distantNodes_({needs.core, needs.graph, needs.lifecycle, needs.pools, needs.scheduler, needs.grid}),
      keeper_({needs.core, needs.grid, needs.processes}),
      handshake_({needs.core, needs.lifecycle, needs.pools, needs.grid, distantNodes_, keeper_,
                  needs.elasticScaling}),
      scaleExchange_({needs.core, needs.graph, needs.pools, needs.scheduler, needs.grid}),
      provisioning_({needs.core, needs.graph, needs.pools, needs.grid}),
      scaler_(needs.core.settings.HasParentPid(), [&processes = needs.processes](const std::string& command) {
        processes.RunCommand(command, "", LaunchFlag::kInternalsBox);
      }) {}

// The scaler is absent here, since it only issues commands and takes no messages.
void GridCoordinator::AddRoutes(MessageRouter& router) {
  distantNodes_.AddRoutes(router);
  keeper_.AddRoutes(router);
  handshake_.AddRoutes(router);
  scaleExchange_.AddRoutes(router);
  provisioning_.AddRoutes(router);
}

bool GridCoordinator::DoLink(const std::string& host, uint32_t port) { return handshake_.DoLink(host, port); }
bool GridCoordinator::IsLinkPending() const { return handshake_.IsLinkPending(); }

void GridCoordinator::ExchangeInfos(double now) {
  // A lost link is ended before the keeper starts its exchange, so the exchange does not run with
  // that still open.
  handshake_.EndLostLink();
  keeper_.ExchangeInfos(now);
}
void GridCoordinator::RepairLinksWhenDue() { keeper_.RepairLinksWhenDue(); }
void GridCoordinator::OnHousekeepingEnded(const std::string& commandLine) {
  // The command line is all that the keeper gets, so it has to recognise its own repair process by
  // it.
  keeper_.OnHousekeepingEnded(commandLine);
}

void GridCoordinator::StartScaleRequest(std::string_view identifier, std::string_view pool,
                                        const JSON::JOStream& request, const GraphNode& requester,
                                        const TraceContext& trace) {
  scaleExchange_.StartScaleRequest(identifier, pool, request, requester, trace);
}

TenantNodeCounts GridCoordinator::CountNodesByTenant(std::string_view user, std::string_view tenant) const {
  return scaleExchange_.CountNodesByTenant(user, tenant);
}

void GridCoordinator::RequestScaleOut(int32_t number, std::string_view pool, std::string_view reason) {
  scaler_.RequestScaleOut(number, pool, reason);
}

void GridCoordinator::RequestScaleIn(std::string_view pool, std::string_view reason, std::string_view podId) {
  // No number is passed, because the scaler derives it from the last total it asked for in this
  // pool.
  scaler_.RequestScaleIn(pool, reason, podId);
}

}  // namespace QZ
