#pragma once

#include <qz/core/result_code.h>

#include "engine/client.h"

namespace QZ {

class HypervisorLink;
class NodeCore;

/// Tells the user of peers that come and go, and stops a node that has been left alone for too long. Belongs
/// to the compute thread.
class PeerEvents {
 public:
  PeerEvents(NodeCore& core, HypervisorLink& link) : core_(core), link_(link) {}

  /// Returns what `OnNodeConnect` says.
  ResultCode NotifyNodeConnect(const Client& peer);
  /// Does nothing unless the user heard of the connection.
  void NotifyNodeDisconnect(const Client& peer);
  void OnUnusedTimeout();

  /// Whether the node has no peer but `except`, its hypervisor and itself.
  bool IsUnused(const Client& except) const;

 private:
  void ArmUnusedTimeout(const Client& leaving);

  NodeCore& core_;
  HypervisorLink& link_;
};

}  // namespace QZ
