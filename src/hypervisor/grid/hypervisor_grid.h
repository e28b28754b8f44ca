#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/random.h>

#include "hypervisor/graph/memory_estimate.h"
#include "hypervisor/grid/grid_peer.h"
#include "hypervisor/grid/link_table.h"

namespace QZ {

class AutoScalingStrategy;
class LoadLevels;
class Monitoring;
class Multiplexer;
class TraceContext;
class VisitCounters;
struct HypervisorCore;
struct PoolLoadLimit;

/// The table of the hypervisors of the grid, and the ways to write to them. Look-ups give copies and are safe
/// from any thread; hypervisors come and go, and the links are kept, on the compute thread.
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

  /// Enters the hypervisor that has introduced itself on `connection`, and gives that the id (number, -2).
  /// Returns the number. The address must be new.
  uint32_t AddPeer(const Client& connection, const JSON::JIStream& introduction);
  /// Forgets the hypervisor on that connection, if there is one.
  void RemovePeer(const Client& connection);

  /// Takes the load, the probes and the monitoring users from `message`. False when no hypervisor is on that
  /// connection.
  bool HandlePeerInfos(const Client& connection, const JSON::JIStream& message);
  /// Pings the others. One that has been silent for too long is reported, and no longer waited for.
  void CheckResponsiveness(double now);

  LinkTable& Links() { return links_; }
  /// Adds "knownLinks" and "stoppedLinks".
  void WriteKnownLinks(JSON::JOStream& out) const;

  bool HasPeer(const HypervisorAddress& address) const { return FindNodeId(address).IsIdentified(); }
  /// Whether a linked hypervisor is on that connection.
  bool IsLinked(const Client& connection) const;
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

  /// Changes our own list only; the linked hypervisors learn of it with the next announcement or link.
  void AddMonitoringUsers(const std::vector<std::string>& users);
  /// Changes our own list and announces it, whoever asks: a removal holds on every hypervisor of the grid.
  void RemoveMonitoringUsers(const std::vector<std::string>& users);
  /// Has the next exchange of "infos" carry our list.
  void AnnounceMonitoringUsers();
  /// Whether a pattern of any hypervisor matches.
  bool IsMonitoringUser(std::string_view user) const;
  /// Adds "monitoringUsers", our own list.
  void WriteMonitoringUsers(JSON::JOStream& out) const;
  /// Whether our list has been announced since the last call.
  bool TakeMonitoringUsersChanged();

  // Each receiver gets `message` with its own id as "distantId". We never send to ourselves.
  void SendToAll(JSON::JOStream message);
  /// False when the group has no linked hypervisor.
  bool SendToGroup(JSON::JOStream message, std::string_view group);
  /// Sends a request to every hypervisor that is not silent; the answers go to the multiplexer's results.
  void MultiplexToResponsive(Multiplexer& multiplexer, JSON::JOStream message);
  /// The same for one of them.
  void SendToPeer(const GridPeer& peer, Multiplexer& multiplexer, JSON::JOStream message);
  /// Sends `message`, as it is, to the hypervisor that its own "origin" names, which may be this one.
  void SendToOrigin(const JSON::JOStream& message, const TraceContext& trace) const;

  /// The hypervisor that should launch a node, or `kUnknownId`. `ownLimit` learns why this one would not.
  uint32_t ChooseHypervisor(const AutoScalingStrategy& strategy, const LoadLevels& levels,
                            const VisitCounters& visited, MemoryEstimate estimate, PoolLoadLimit& ownLimit);
  /// The hypervisors of `group` that run another version than `podDefVersion`, in random order.
  std::vector<GridPeer> ListOutdatedVmInstances(std::string_view group, std::string_view podDefVersion);

 private:
  /// What it takes to write to a linked hypervisor once the lock is released.
  struct Receiver {
    uint32_t id;
    Client connection;
  };

  template <typename Predicate>
  std::vector<Receiver> ListReceivers(Predicate accept) const;
  void SendToEach(const std::vector<Receiver>& receivers, JSON::JOStream message) const;
  void SendRequest(const Receiver& receiver, Multiplexer& multiplexer, JSON::JOStream& message) const;
  /// True when that changes the entry.
  bool SetResponsive(uint32_t id, bool responsive);

  Needs parts_;
  LinkTable links_;

  /// Guards what follows. Nothing is called while it is held.
  mutable std::mutex mutex_;
  /// Our own entry first, then in the order of linking.
  std::vector<GridPeer> peers_;
  uint32_t lastId_ = 0;
  bool monitoringUsersChanged_ = false;
  Random random_;
};

}  // namespace QZ
