#pragma once

#include <string_view>

#include <qz/core/result_code.h>

namespace QZ {

class AdminRequests;
class Binary;
class Client;
class ElasticScaling;
class HypervisorGrid;
class MessageRouter;
class NodeGraph;
class NodeLifecycle;
class PoolScheduler;
class PoolTable;
class Simulation;
class WebSocketPort;
struct HypervisorCore;

/// What operators watch: the monitoring document, the health probes and the live traffic records.
/// Compute thread only, except where a member says otherwise.
class Monitoring {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    NodeLifecycle& lifecycle;
    PoolTable& pools;
    PoolScheduler& scheduler;
    HypervisorGrid& grid;
    ElasticScaling& elasticScaling;
    Simulation& simulation;
    WebSocketPort& webSocketPort;
    AdminRequests& admin;
  };

  explicit Monitoring(const Needs& needs);
  /// Stops the monitor node and writes the record file.
  ~Monitoring();

  /// "graph" for anyone, "stopMonitoring" and "checkInternals".
  void AddRoutes(MessageRouter& router);

  /// Starts recording when a record file is asked for.
  void Start();

  /// Whether somebody receives traffic records, so that new nodes must record theirs.
  bool IsActive() const;
  bool IsRecordFileEnabled() const;
  /// Whether the monitor node runs. While it does not, selections of its pool are refused.
  bool HasMonitorNode() const;

  /// False for a user who may not monitor; the client has then been reported and removed.
  bool CheckMonitoringAccess(const Client& client);

  /// Tells the subscribers, if there are any. Safe from any thread.
  void RecordHypervisorEvent(std::string_view text, ResultCode result = kOk);
  /// Passes a record that a linked hypervisor sent on to our own subscribers.
  void RelayRecord(const Binary& record);

  /// Ends the subscription of a connection that is being removed; for a linked hypervisor, of all its users.
  void OnClientRemoved(const Client& client);

 private:
  Needs parts_;
};

}  // namespace QZ
