#pragma once

/// Switches that change details of the protocol between nodes and hypervisors. Each is on when its
/// environment variable or `QZC_ALL` exists, whatever the value, and is read once per process.

namespace QZ {

/// `QZC_ALL`: turns every other switch on.
bool compatAll();
/// `QZC_AUTODISCONNECT`: unused connections between nodes may be dropped.
bool compatAutoDisconnect();
/// `QZC_CLIENT_CLOSED_IS_REMOVED`: a node tells the hypervisor when a peer's connection closes.
bool compatClientClosedIsRemoved();
/// `QZC_IDS_WITH_SELECTED`: selections name the selected channel by its unique name.
bool compatIdsWithSelected();
/// `QZC_REDIRECT_CLOSEID`: close requests carry the channel's unique name.
bool compatRedirectCloseId();
/// `QZC_REMOVE_CONNECTION`: the hypervisor acts on "connectionRemoved".
bool compatRemoveConnection();
/// `QZC_REMOVE_ORPHAN_GRAPH_NODES`: graph entries left without connections are removed.
bool compatRemoveOrphanGraphNodes();
/// `QZC_SHM_HEARTBEAT`: a shared-memory peer that stays silent counts as gone.
bool compatShmHeartbeat();
/// `QZC_SURVIVE_HYPERVISOR_LOSS`: a node keeps running when it loses its hypervisor, and a hypervisor does
/// not remove a node, or forget a linked hypervisor, only because its connection has closed.
bool compatSurviveHypervisorLoss();
/// `QZC_UNUSED_TIMEOUT`: nodes arm their "unusedTimeout" timer.
bool compatUnusedTimeout();

}  // namespace QZ
