#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jostream.h>

#include "engine/client.h"
#include "hypervisor/graph/memory_estimate.h"
#include "hypervisor/grid/hypervisor_load_info.h"
#include "transport/hypervisor_address.h"

namespace QZ {

class AutoScalingStrategy;
class LoadLevels;
class Monitoring;
class Multiplexer;
class VisitCounters;
struct HypervisorCore;
struct PoolLoadLimit;

/// One hypervisor of the grid, this one included.
struct GridPeer {
  /// The share of GPU memory in use, in percent, once `estimateInMB` more are taken; 0 without an estimate.
  double GpuPercent(uint32_t estimateInMB) const;

  Client connection;
  HypervisorAddress address;
  /// Our own number for it: 0 for ourselves, and never given twice.
  uint32_t id = 0;
  bool responsive = true;
  std::string group;
  std::string vmInstanceId;
  int32_t vmInstanceNumber = -1;
  int32_t nodeCount = 0;
  HypervisorLoadInfo load;
  JSON::JOStream probes;
  std::vector<std::string> monitoringUsers;
  bool simulController = false;
};

/// The table of the hypervisors of the grid, and the ways to write to them. Safe from any thread; look-ups
/// give copies.
class HypervisorGrid {
 public:
  /// The id of a hypervisor that is not in the table.
  static constexpr uint32_t kUnknownId = 0xFFFFFFFF;

  struct Needs {
    HypervisorCore& core;
    Monitoring& monitoring;
  };

  /// Enters this hypervisor as entry 0, which gives the core's local client the id (0, -2).
  explicit HypervisorGrid(const Needs& needs);
  ~HypervisorGrid();

  /// Forgets the hypervisor on that connection, if there is one.
  void RemovePeer(const Client& connection);

  GridPeer OwnPeer() const;
  std::optional<GridPeer> FindPeerByUuid(const NodeUid& uid) const;
  std::optional<GridPeer> FindPeerByVmInstanceId(std::string_view vmInstanceId) const;
  /// The connection to a hypervisor; one that is not identified when there is none.
  Client FindNodeId(const HypervisorAddress& address) const;
  /// The empty address when there is none.
  HypervisorAddress AddressById(uint32_t id) const;
  uint32_t IdByHostAndPort(std::string_view host, uint32_t port) const;
  /// This one included; of all groups when `group` is empty.
  int32_t CountHypervisors(std::string_view group = {}) const;

  /// Names the node `id` to other hypervisors: adds "id" and the "hostname" and "port" of its hypervisor.
  void WriteHypervisorInfo(ClientId id, JSON::JOStream& out) const;
  /// The reverse, in our own numbering.
  ClientId ReadHypervisorInfo(const JSON::JIStream& info) const;

  /// Changes the node count of the hypervisor on which `node` lives.
  void AddNodeCount(ClientId node, int32_t delta);
  void SetOwnLoad(const HypervisorLoadInfo& load);
  void SetOwnProbes(const JSON::JOStream& probes);
  /// Adds our own load record and "probes".
  void WriteProbes(JSON::JOStream& out) const;
  /// One object for each linked hypervisor.
  std::vector<JSON::JOStream> WritePeers() const;
  /// Adds the figures of our group that the elastic-scalability program is fed.
  void WriteLoadReport(JSON::JOStream& out, int32_t vmInitialCount, bool anyVmMayScaleIn) const;

  /// Both change our own list, and have the next exchange of "infos" carry it.
  void AddMonitoringUsers(const std::vector<std::string>& users);
  void RemoveMonitoringUsers(const std::vector<std::string>& users);
  /// Whether a pattern of any hypervisor matches.
  bool IsMonitoringUser(std::string_view user) const;
  /// Adds "monitoringUsers", our own list.
  void WriteMonitoringUsers(JSON::JOStream& out) const;

  // Each receiver gets `message` with its own id as "distantId". We never send to ourselves.
  void SendToAll(JSON::JOStream message);
  /// False when the group has no linked hypervisor.
  bool SendToGroup(JSON::JOStream message, std::string_view group);
  /// Sends a request to every hypervisor that is not silent; the answers go to the multiplexer's results.
  void MultiplexToResponsive(Multiplexer& multiplexer, JSON::JOStream message);
  /// The same for one of them.
  void SendToPeer(const GridPeer& peer, Multiplexer& multiplexer, JSON::JOStream message);

  /// The hypervisor that should launch a node, or `kUnknownId`. `ownLimit` learns why this one would not.
  uint32_t ChooseHypervisor(const AutoScalingStrategy& strategy, const LoadLevels& levels,
                            const VisitCounters& visited, MemoryEstimate estimate, PoolLoadLimit& ownLimit);
  /// The hypervisors of `group` that run another version than `podDefVersion`, in random order.
  std::vector<GridPeer> ListOutdatedVmInstances(std::string_view group, std::string_view podDefVersion);

 private:
  Needs parts_;
};

}  // namespace QZ
