#pragma once

#include <memory>
#include <string>
#include <utility>

#include "node/audience.h"
#include "node/authentication_gate.h"
#include "node/delayed_callbacks.h"
#include "node/direct_connections.h"
#include "node/error_publisher.h"
#include "node/hypervisor_link.h"
#include "node/listeners.h"
#include "node/monitor_recorder.h"
#include "node/node_core.h"
#include "node/node_dispatcher.h"
#include "node/peer_dialer.h"
#include "node/peer_events.h"
#include "node/peer_records.h"
#include "node/registration.h"
#include "node/selections.h"

namespace QZ {

/// The parts of a node's runtime, wired together. Each uses only those above it.
struct NodeParts {
  NodeParts(std::string name, const NodeSettings& settings, bool holdHypervisorMessages,
            std::weak_ptr<NodeImpl> owner)
      : core(std::move(name), settings, holdHypervisorMessages),
        selections(core, link, peers, errors, registration, std::move(owner)) {
    if (!isReservedName(core.GetName())) core.SetRecorder(std::make_shared<MonitorRecorder>(selections));
  }

  NodeCore core;
  HypervisorLink link{core};
  PeerRecords peers{core, link};
  ErrorPublisher errors{core, link};
  Audience audience{core.GetSettings(), errors};
  Listeners listeners{core, link, errors};
  Registration registration{core, link, listeners, audience};
  Selections selections;
  PeerEvents peerEvents{core, link};
  DelayedCallbacks callbacks{core.GetEngine()};
  AuthenticationGate gate{core,         link,       peers,      errors,   audience,
                          registration, selections, peerEvents, callbacks};
  PeerDialer dialer{core, errors, audience};
  DirectConnections connections{core, link, peers, registration, dialer, selections, peerEvents, gate};
  NodeDispatcher dispatcher{*this};
};

}  // namespace QZ
