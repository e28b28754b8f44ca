#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hypervisor/pools/pool_resource.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class Client;
class GraphNode;
struct HypervisorCore;

/// The pools that this hypervisor knows, its own and those that linked hypervisors declare, with their node
/// counts and providers. Compute thread only.
class PoolTable {
 public:
  using Map = std::map<std::string, PoolResource, std::less<>>;

  explicit PoolTable(HypervisorCore& core) : core_(core) {}

  /// Copies the pools of the settings, with this hypervisor as their provider. Called once, at construction.
  void AdoptSettings();

  /// Null for a pool that nobody configures.
  PoolResource* FindPoolResource(std::string_view pool);
  Map& All() { return pools_; }

  /// Whether `requester` came by WebSocket and `pool` is closed to such clients.
  bool RefusesWebSocket(std::string_view pool, const GraphNode& requester);
  /// Whether `requester` has no process of its own and `pool` launches nothing for such clients.
  bool RefusesProcessCreation(std::string_view pool, const GraphNode& requester);

  /// Reads the "autoScalingPools" entries that the linked hypervisor `provider` declares.
  void ReadAutoScalingPool(const std::vector<JSON::JIStream>& entries, const Client& provider);
  /// Adds "autoScalingPools", the pools of the settings, unless there is none.
  void WriteAutoScalingPools(JSON::JOStream& out) const;

  /// A pool that is left without a provider is forgotten.
  void RemovePoolProvider(std::string_view pool, const Client& provider);
  void RemoveProviderEverywhere(const Client& provider);

 private:
  void RemoveProvider(Map::iterator pool, const Client& provider);

  HypervisorCore& core_;
  Map pools_;
};

}  // namespace QZ
