#pragma once

#include <cstdint>
#include <string_view>

namespace QZ {

class GridCoordinator;
class MessageRouter;
class NodeGraph;
class NodeLifecycle;
class ProcessSupervisor;
class StopController;
struct HypervisorCore;
struct IncomingMessage;

/// Follows up on launched processes: what the end of one means for the graph and for a stop, and what is done
/// about one that ignores its order to stop.
class ProcessWatch {
 public:
  /// The timer that checks whether a process has obeyed its order to stop, keyed by its pid.
  static constexpr std::string_view kProcessCheck = "checkProcess";

  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    NodeLifecycle& lifecycle;
    ProcessSupervisor& processes;
    GridCoordinator& coordinator;
    StopController& stop;
  };

  explicit ProcessWatch(const Needs& needs) : parts_(needs) {}

  void AddRoutes(MessageRouter& router);

 private:
  void HandleProcessEnd(const IncomingMessage& message);
  void HandleCheckProcess(const IncomingMessage& message);
  void OnLaunchEnded(int32_t pid, bool failed);

  Needs parts_;
};

}  // namespace QZ
