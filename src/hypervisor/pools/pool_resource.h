#pragma once

#include <cstdint>
#include <memory>
#include <set>

#include "engine/client.h"
#include "hypervisor/settings/pool_settings.h"

namespace QZ {

class Boxing;

/// A pool at run time: how it is configured, who provides it, and how many of its nodes live here.
struct PoolResource {
  explicit PoolResource(PoolSettings poolSettings) : settings(std::move(poolSettings)) {}

  /// Providers and nodes stay; the next launch gets a box with the new limits.
  void Reconfigure(PoolSettings poolSettings) {
    settings = std::move(poolSettings);
    boxing.reset();
  }

  void IncrementNodeCount() { ++nodeCount; }
  void DecrementNodeCount() { nodeCount = nodeCount > 0 ? nodeCount - 1 : 0; }
  bool IsFull() const { return nodeCount >= settings.maxNumberOfNodes; }
  bool KeepsMinimum() const {
    return settings.minNumberOfNodes != 0 || settings.minNumberOfAvailableNodes != 0;
  }

  PoolSettings settings;
  /// Nodes of this hypervisor, from their launch or declaration until they are told to stop or leave.
  int32_t nodeCount = 0;
  /// The hypervisors that can launch its nodes; we stand here as the core's local client.
  std::set<Client> providers;
  /// Null without limits.
  std::shared_ptr<Boxing> boxing;
};

}  // namespace QZ
