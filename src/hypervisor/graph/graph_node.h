#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <qz/core/json/jostream.h>
#include <qz/core/node_uid.h>

#include "engine/client.h"
#include "hypervisor/graph/client_record.h"
#include "hypervisor/graph/connection_status_table.h"
#include "hypervisor/graph/memory_estimate.h"
#include "hypervisor/graph/node_listeners.h"
#include "hypervisor/graph/peer_identity.h"
#include "node/criterion_impl.h"

namespace QZ {

class NodeGraph;
struct PoolSettings;
struct HypervisorCore;

/// A process that the hypervisor has just started for a pool.
struct NodeLaunch {
  /// For a container, the pid of the tool that runs it.
  int32_t pid = 0;
  /// The container's name; empty for a plain process.
  std::string processUid;
  /// What the request that caused the launch asked for.
  std::string commandLine;
  MemoryEstimate estimate;
};

/// A requester that was promised a node and is introduced to it through a "connectWith" message.
struct ConnectWithRequest {
  ClientId requester;
  CriterionImpl criterion;
  /// The JSON text of the request's "onBehalf"; empty without one.
  std::string onBehalf;
};

/// A vertex of the graph: what the hypervisor knows of one node, be it connected here, launched and still
/// expected, or living on a linked hypervisor. Compute thread only.
///
/// Every change keeps the indexes of the `NodeGraph` up to date. What involves two vertices is the business
/// of `ConnectionBroker`; the requests that a node waits for are kept by `PoolScheduler`.
class GraphNode {
 public:
  /// The timer that ends a node's idle time; it carries the node's address.
  static constexpr std::string_view kIdleTimer = "checkTimeout";

  /// A node that has sent "createNode" on `client`.
  static std::unique_ptr<GraphNode> Declared(HypervisorCore& core, const Client& client,
                                             const JSON::JIStream& declaration);
  /// A node that is expected under `id`. `request` gives its "pool" and "identifier".
  static std::unique_ptr<GraphNode> Launched(HypervisorCore& core, ClientId id, const JSON::JIStream& request,
                                             NodeLaunch launch);
  /// A node of a linked hypervisor, reached through the relaying `client`.
  static std::unique_ptr<GraphNode> Distant(HypervisorCore& core, const Client& client,
                                            const JSON::JIStream& description);
  ~GraphNode();

  // Who it is.
  ClientId GetId() const { return id_; }
  const Client& GetClient() const { return client_; }
  const NodeUid& GetUid() const { return uid_; }
  /// Its place in the graph: vertices are numbered from 1 as they are added, and numbers never repeat.
  uint64_t GetNumber() const { return number_; }
  const std::string& GetPool() const { return pool_; }
  const std::string& GetIdentifier() const { return identifier_; }
  const std::string& GetTenant() const { return tenant_; }
  const std::string& GetCommandLine() const { return commandLine_; }
  const PeerIdentity& GetIdentity() const { return identity_; }
  int32_t GetPid() const { return identity_.pid; }
  int32_t GetHypervisorPort() const { return hypervisorPort_; }
  /// The number by which a distant node's hypervisor knows this one; 0 for a node of our own.
  int32_t GetDistantId() const { return distantId_; }
  /// The pool's settings as they were when the vertex was made; null for a distant node or a pool that the
  /// settings do not configure.
  const PoolSettings* GetPoolSettings() const { return poolSettings_.get(); }
  /// The name of a connection that this node asks for with `criterion`.
  std::string MakeUniqueName(const CriterionImpl& criterion, const GraphNode* peer = nullptr) const;
  void SetIdentifier(std::string identifier);

  bool IsDistant() const { return clientIdHypervisor(id_) != 0; }
  bool IsInternal() const;
  bool IsJava() const { return java_; }
  bool IsWeb() const { return web_; }
  bool IsContainerized() const { return containerized_; }
  bool IsDirect() const { return direct_; }
  bool HasNoProcess() const { return identity_.pid == 0; }
  /// Whether the pid is that of another process of this machine, in our own pid namespace. No other pid may
  /// ever be signalled.
  bool HasSignallableProcess() const;
  /// The order on which all hypervisors agree: by hypervisor port, then by host name.
  bool IsBefore(const GraphNode& other) const;

  // Its life. Times are whole seconds, 0 when it has not happened.
  uint32_t GetLaunchTime() const { return launchTime_; }
  uint32_t GetStartTime() const { return startTime_; }
  uint32_t GetStopTime() const { return stopTime_; }
  bool WasLaunched() const { return launchTime_ != 0; }
  bool IsLaunching() const { return launchTime_ != 0 && startTime_ == 0; }
  bool IsStopping() const { return stopTime_ != 0; }
  /// The launched node has connected on `client` and declared itself.
  void SetConnected(const Client& client, const JSON::JIStream& declaration);
  /// The launched process has ended, though a process that it started may still connect.
  void ForgetProcess();
  /// Orders the node to stop. It is never available again.
  void SendStop();

  // Whether it can be handed out.
  /// False for a node that is leaving the graph or has yet to authenticate: it is offered to nobody.
  bool IsOffered() const;
  bool IsReady() const { return ready_; }
  bool IsUsed() const { return used_; }
  /// It has room for one more connection.
  bool IsAvailable() const;
  /// Available, never used, and neither named, bound nor reserved.
  bool IsFree() const;
  bool IsUnusedLaunchedNode() const;
  /// Whether the identities of the two, and this node's limit to its first user or tenant, allow a
  /// connection.
  bool IsCompatibleWith(const GraphNode& peer) const;
  void SetReady();

  // Its first user and tenant.
  const std::string& GetFirstCasUser() const { return firstCasUser_; }
  const std::string& GetFirstHost() const { return firstHost_; }
  bool LimitsToFirstCasUser() const { return limitToFirstCasUser_; }
  bool LimitsToFirstTenant() const { return limitToFirstTenant_; }
  bool IsBoundToUserOrTenant() const { return !firstCasUser_.empty() || !firstHost_.empty(); }
  void BindToClient(const GraphNode& requester);

  // Idleness. Both operations also set or cancel the node's `kIdleTimer`.
  /// Needs pool settings. The node is not ready until it has answered the ping that this may send.
  void StartIdleTimeout(bool reduced);
  void CancelIdleTimeout();
  bool HasIdleTimeout() const { return idleDeadline_.has_value(); }
  std::optional<double> GetIdleDeadline() const { return idleDeadline_; }
  bool HasReducedTimeout() const { return reducedTimeout_; }

  // Memory.
  /// Completed by the pool's defaults.
  MemoryEstimate GetEstimatedMemory() const;
  bool HasMemoryEstimate() const { return estimate_.Any(); }
  void SetMemoryEstimates(MemoryEstimate estimate) { estimate_ = estimate; }
  /// Tells the operator and the node, once, that the pool's soft limit is exceeded. True from then on.
  bool CheckSoftMemoryLimit();
  /// What is left of `availableInMB` once the process has grown to its estimate.
  uint32_t DeductPendingMemory(uint32_t availableInMB) const;

  // Who holds it.
  /// Counts one more connection of `peer`, unless that is the node itself.
  void AddConnection(ClientId peer);
  /// Counts one connection less, or with `force` none any more. False when `peer` held none.
  bool RemoveConnection(ClientId peer, bool force = false);
  /// Counts one more selection by `peer`: on its client record if it has one, else as a connection.
  void AddUse(ClientId peer);
  /// All connections and all uses of client records.
  int32_t CountConnections() const { return connectionCount_; }
  const std::map<ClientId, int32_t>& GetConnections() const { return connections_; }

  const std::map<ClientId, ClientRecord>& GetClientRecords() const { return clientRecords_; }
  const ClientRecord* FindClientRecord(ClientId peer) const;
  /// Turns the connections that `web` holds, if any, into a client record.
  void KeepAsClientRecord(const GraphNode& web);
  /// Releases one use of the record, or with `force` all. When none is left the record's session is counted
  /// and the node is told that the client is gone.
  void RemoveClientRecord(ClientId peer, bool force = false);
  /// Gives back one selection by `peer`. True when it holds nothing any more.
  bool ReleaseClient(ClientId peer);
  /// Counts the sessions of the client records that are left, as the vertex goes.
  void FlushUsage() const;

  // Requesters that wait for an introduction.
  /// Also counts a connection of the requester.
  void AddConnectWith(const JSON::JIStream& request, const GraphNode& requester,
                      const CriterionImpl& criterion);
  /// Forgets the entry, but not its connection. False when there is none.
  bool RemoveConnectWith(ClientId requester, const CriterionImpl& criterion);
  const std::vector<ConnectWithRequest>& GetConnectWith() const { return connectWith_; }
  std::vector<ConnectWithRequest> TakeConnectWith();

  // Direct connections.
  NodeListeners& Listeners() { return listeners_; }
  const NodeListeners& Listeners() const { return listeners_; }
  ConnectionStatusTable& ConnectionStatus() { return connectionStatus_; }
  const ConnectionStatusTable& ConnectionStatus() const { return connectionStatus_; }
  /// Records the WebSocket port; that of a local node counts as in use while the vertex lives.
  void SetWebPort(int32_t port, bool ssl);
  /// An empty `host` matches any.
  bool OwnsWebPort(int32_t port, std::string_view host) const;

  /// Queues an order for the node; that of a distant node goes to its hypervisor.
  void Send(const JSON::JOStream& message) const;

 private:
  friend class NodeGraph;

  GraphNode(HypervisorCore& core, const Client& client, const JSON::JIStream& json);

  void ReadDescription(const JSON::JIStream& json);
  void ReadProcessTraits(const JSON::JIStream& json);
  void AdoptPoolSettings();
  bool Admits(const ConnectionInfos& identity) const;
  std::unique_lock<std::mutex> LockClientRecords() const;
  void ChangeUseCount(ClientRecord& record, int32_t delta);
  std::optional<uint32_t> ReadMemoryInMB() const;
  void CountSession(const ClientRecord& record) const;
  void ReleaseWebPort();
  void Changed();

  HypervisorCore& core_;
  /// Null before the vertex is added and once it is leaving.
  NodeGraph* graph_ = nullptr;
  uint64_t number_ = 0;

  Client client_;
  ClientId id_;
  NodeUid uid_ = nullptr;
  std::string pool_;
  std::string identifier_;
  std::string tenant_;
  std::string commandLine_;
  PeerIdentity identity_;
  std::unique_ptr<const PoolSettings> poolSettings_;
  int32_t hypervisorPort_ = 0;
  int32_t distantId_ = 0;
  bool java_ = false;
  bool web_ = false;
  bool containerized_ = false;
  bool direct_ = false;

  uint32_t launchTime_ = 0;
  uint32_t startTime_ = 0;
  uint32_t stopTime_ = 0;
  bool ready_ = true;
  bool used_ = false;
  std::optional<double> idleDeadline_;
  bool reducedTimeout_ = false;

  std::string firstCasUser_;
  std::string firstHost_;
  bool limitToFirstCasUser_ = false;
  bool limitToFirstTenant_ = false;

  MemoryEstimate estimate_;
  bool softMemoryLimitReached_ = false;

  std::map<ClientId, int32_t> connections_;
  /// Changed under the graph's lock, because the monitoring thread reads it.
  std::map<ClientId, ClientRecord> clientRecords_;
  int32_t connectionCount_ = 0;
  std::vector<ConnectWithRequest> connectWith_;

  NodeListeners listeners_;
  ConnectionStatusTable connectionStatus_;
};

}  // namespace QZ
