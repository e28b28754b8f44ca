#pragma once

#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/engine_handler.h"
#include "hypervisor/admin_requests.h"
#include "hypervisor/gate/connection_gate.h"
#include "hypervisor/graph/connection_broker.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/grid_coordinator.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hosted_logger.h"
#include "hypervisor/hosted_stores.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/main_loop.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/elastic_scaling.h"
#include "hypervisor/monitoring/monitoring.h"
#include "hypervisor/monitoring/simulation.h"
#include "hypervisor/nodes/link_requests.h"
#include "hypervisor/nodes/listen_declarations.h"
#include "hypervisor/nodes/node_lifecycle.h"
#include "hypervisor/nodes/node_requests.h"
#include "hypervisor/pools/load_meter.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/pools/stop_controller.h"
#include "hypervisor/process_watch.h"
#include "hypervisor/web_socket_port.h"

namespace QZ {

/// Owns the parts of a hypervisor, wires them together, and hands the engine's messages to the router.
/// The public members other than the engine's handlers are for the owner's thread, while the hypervisor
/// runs or before.
class HypervisorInterpreter final : public EngineHandler {
 public:
  HypervisorInterpreter(ContextImpl& context, std::shared_ptr<HypervisorSettingsImpl> settings,
                        Engine& engine);
  /// The engine must have stopped.
  ~HypervisorInterpreter() override;

  /// Posts the first messages and starts the compute thread. Once, before `Run`.
  void Begin();
  /// Runs the engine's I/O loop on this thread until the stop, and returns that stop's flags.
  uint32_t Run();
  /// Posts a "stop". The result is false when it is refused.
  std::future<bool> OrderStop(const JSON::JOStream& request);

  Engine& GetEngine() const { return core_.engine; }
  uint32_t GetPort() const { return core_.ownAddress.port; }
  bool IsReady() const { return gate_.IsReady(); }
  void SetPresetName(std::string name);
  ResultCode ListenOnWebSocket(uint32_t& port);
  ResultCode Link(const std::string& host, uint32_t port);
  ExecuteOutcome Execute(const std::string& commandLine, const ExecuteOptions& options);
  void AddMonitoringUsers(const std::vector<std::string>& users) { grid_.AddMonitoringUsers(users); }
  void RemoveMonitoringUsers(const std::vector<std::string>& users) { grid_.RemoveMonitoringUsers(users); }

  // The engine's handlers.

  bool HandleBeforeAuthentication(const Client& sender, const Binary& payload, Channel& channel) override;
  ResultCode HandleBinaryMessage(HeaderType type, const Client& sender, const Binary& payload,
                                 Channel& channel) override;
  ResultCode HandleTextMessage(HeaderType type, const Client& sender, const StringView& text,
                               Channel& channel) override;

 private:
  void AddRoutes();
  void HandleStop(const IncomingMessage& message);
  void AcceptRemainingStopOrders();
  void SignalWaitArea() const;

  /// Held while a text is routed, so that the owner's thread can step in between two messages. Recursive,
  /// because an error callback may call the owner's operations.
  std::recursive_mutex routingMutex_;

  std::mutex stopOrdersMutex_;
  /// One for each "stop" that `OrderStop` has posted and that has not been handled.
  std::deque<std::promise<bool>> stopOrders_;
  bool runEnded_ = false;

  const std::shared_ptr<HypervisorSettingsImpl> settings_;
  RunState runState_;
  HypervisorCore core_;

  // A part may keep a reference to one declared after it, but uses it neither in its constructor nor in its
  // destructor. Those with threads of their own come last, so that they are gone before what they read.
  HostedLogger logger_;
  NodeGraph graph_;
  HypervisorGrid grid_;
  PoolTable pools_;
  MessageRouter router_;
  WebSocketPort webSocketPort_;
  ConnectionBroker broker_;
  ProcessSupervisor processes_;
  StopController stop_;
  LoadMeter load_;
  PoolScheduler scheduler_;
  GridCoordinator coordinator_;
  LinkRequests links_;
  ListenDeclarations listeners_;
  NodeLifecycle lifecycle_;
  NodeRequests nodeRequests_;
  AdminRequests admin_;
  ProcessWatch processWatch_;
  MainLoop mainLoop_;
  HostedStores stores_;
  ConnectionGate gate_;
  ElasticScaling elasticScaling_;
  Monitoring monitoring_;
  Simulation simulation_;
};

}  // namespace QZ
