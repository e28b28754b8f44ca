#pragma once

#include <string>
#include <string_view>

#include <qz/engine/stop_options.h>

namespace QZ {

class ElasticScaling;
class HypervisorGrid;
class MessageRouter;
class NodeGraph;
class ProcessSupervisor;
struct GridPeer;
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

  explicit StopController(const Needs& needs) : parts_(needs) {}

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
  bool MayStop(StopOptions options, const IncomingMessage* request);
  void TellNodesOfStop(const IncomingMessage& message);
  void StopOnceNodesHaveLeft();
  void StopGrid();

  void Freeze(std::string_view event);
  void RouteFreeze(const IncomingMessage& message);
  void HandleFreeze(const IncomingMessage& message);
  void HandleDeployCanary(const IncomingMessage& message);
  void HandleFreezeHypervisor(const IncomingMessage& message);
  const char* FindObjectionToStop(const GridPeer& target, bool isOwnMachine) const;

  Needs parts_;
  /// The version that this hypervisor was started to try out; empty for an ordinary one.
  std::string canaryVersion_;
};

}  // namespace QZ
