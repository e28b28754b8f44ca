#pragma once

#include <string_view>

#include <qz/core/json/jostream.h>

#include "hypervisor/graph/connection_status_table.h"

/// The messages that set up a direct connection. These functions only write them.

namespace QZ {

class HypervisorSettingsImpl;

/// "listen?" for a node of ours, or "id?" for the hypervisor of a distant one.
JSON::JOStream makeListenRequest(const GraphNode& listener, const GraphNode& connector, ConnectionKind kind,
                                 const HypervisorSettingsImpl& settings);

/// For the peer of an entry of the listener's table: "connect!" for a node of ours, or "listen!" for the
/// hypervisor of a distant one.
JSON::JOStream makeConnectOrder(const GraphNode& listener, const PendingConnection& connection,
                                const HypervisorSettingsImpl& settings);

/// The "connect!" that connects nothing: it fails the selections of `node` that wait for `peer`.
JSON::JOStream makeDropOrder(const GraphNode& node, const GraphNode& peer);

/// "id!" for the hypervisor of the distant `node`, which has to connect to `peer`.
JSON::JOStream makeIntroduction(const GraphNode& node, const GraphNode& peer, std::string_view uniqueName,
                                const HypervisorSettingsImpl& settings);

}  // namespace QZ
