#pragma once

namespace QZ {

class ConnectionGate;
class ElasticScaling;
class GridCoordinator;
class HostedLogger;
class LoadMeter;
class MessageRouter;
class Monitoring;
class NodeGraph;
class PoolScheduler;
class ProcessSupervisor;
class Simulation;
struct HypervisorCore;
struct IncomingMessage;

/// The work that the hypervisor gives itself: starting its services, the periodic supervision pass and the
/// pings that keep WebSocket connections open.
class MainLoop {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    PoolScheduler& scheduler;
    ProcessSupervisor& processes;
    LoadMeter& load;
    GridCoordinator& coordinator;
    HostedLogger& logger;
    ConnectionGate& gate;
    ElasticScaling& elasticScaling;
    Monitoring& monitoring;
    Simulation& simulation;
  };

  explicit MainLoop(const Needs& needs) : parts_(needs) {}

  void AddRoutes(MessageRouter& router);

  /// Posts the first messages of the run.
  void Begin();

 private:
  void HandleInit(const IncomingMessage& message);
  void HandleLoop(const IncomingMessage& message);
  void HandlePingNode(const IncomingMessage& message);
  void ExitWithParent();
  void ReportLateness(double expected, double now);
  void SchedulePing();

  Needs parts_;
  bool initialized_ = false;
};

}  // namespace QZ
