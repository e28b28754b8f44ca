#pragma once

namespace QZ {

class ElasticScaling;
class HypervisorGrid;
class MessageRouter;
class NodeGraph;
class ProcessSupervisor;
struct HypervisorCore;
struct IncomingMessage;
struct RunState;

/// Freezes and stops the hypervisor. The only writer of `RunState`. Compute thread only.
class StopController {
 public:
  struct Needs {
    HypervisorCore& core;
    RunState& runState;
    NodeGraph& graph;
    HypervisorGrid& grid;
    ProcessSupervisor& processes;
    ElasticScaling& elasticScaling;
  };

  explicit StopController(const Needs& needs);

  /// "stopDelayed", "stopTimeout", "freeze", "freezeHypervisor", "maxFreezeDelay" and "deployCanary".
  void AddRoutes(MessageRouter& router);

  /// Handles "stop", which the interpreter routes because it waits for the verdict. False when the stop is
  /// refused; nothing of it is kept then.
  bool HandleStop(const IncomingMessage& message);
  /// A launched process has ended: goes on with a stop that waited for the last of them.
  void OnProcessEnded();

  /// Whether a user's node is connected to this hypervisor.
  bool HasConnectedNodes() const;

 private:
  Needs parts_;
};

}  // namespace QZ
