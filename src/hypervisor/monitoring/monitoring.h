#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string_view>

#include <qz/core/result_code.h>

#include "engine/client_id.h"

namespace QZ {

class AdminRequests;
class Binary;
class Client;
class ElasticScaling;
class HypervisorGrid;
class MessageRouter;
class MonitoringDocument;
class MonitorService;
class NodeGraph;
class NodeLifecycle;
class PoolScheduler;
class PoolTable;
class Simulation;
class WebSocketPort;
struct HypervisorCore;
struct IncomingMessage;
enum class DocumentRefusal;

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
  bool IsRecordFileEnabled() const { return recordFileEnabled_; }
  /// Whether the monitor node runs. While it does not, selections of its pool are refused.
  bool HasMonitorNode() const;

  /// False for a user who may not monitor; the client has then been reported and removed.
  bool CheckMonitoringAccess(const Client& client);
  /// Whether the client has logged in as a monitoring user, which a WebSocket peer must have done to give
  /// orders. Nothing is reported or closed.
  bool IsLoggedInMonitoringUser(const Client& client) const;

  /// Tells the subscribers, if there are any. Safe from any thread.
  void RecordHypervisorEvent(std::string_view text, ResultCode result = kOk);
  /// Passes a record that a linked hypervisor sent on to our own subscribers.
  void RelayRecord(const Binary& record);

  /// Ends the subscription of a connection that is being removed; for a linked hypervisor, of all its users.
  void OnClientRemoved(const Client& client);

 private:
  void HandleGraph(const IncomingMessage& message);
  void HandleStopMonitoring(const IncomingMessage& message);
  void HandleCheckInternals(const IncomingMessage& message);

  DocumentRefusal CheckDocument(const Client& client);
  ClientId ReadRequester(const IncomingMessage& message) const;
  void Subscribe(ClientId requester);
  void Unsubscribe(ClientId requester);
  void Forget(ClientId requester);
  void StopMonitoringEverywhere(ClientId requester);

  Needs parts_;
  /// Decides for the strangers that have not subscribed; set with the routes.
  MessageRouter* router_ = nullptr;
  const bool recordFileEnabled_;
  /// Everybody who has asked for the document and not yet left, with the last error that each has seen.
  std::map<ClientId, uint64_t> errorCursors_;
  const std::unique_ptr<MonitoringDocument> document_;
  const std::unique_ptr<MonitorService> service_;
};

}  // namespace QZ
