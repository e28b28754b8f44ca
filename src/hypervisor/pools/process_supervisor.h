#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qz/core/result_code.h>

#include "engine/client_id.h"
#include "hypervisor/pools/process_boxes.h"
#include "hypervisor/pools/respawn_history.h"
#include "system/process_registry.h"

namespace QZ {

class ExecuteAutoScalingOptions;
class ExecuteOptions;
class GraphNode;
class MessageRouter;
class Monitoring;
class NodeGraph;
class PoolTable;
struct HypervisorCore;

struct ExecuteOutcome {
  /// `kFail`, already reported, when the program could not be started.
  ResultCode result = kFail;
  int32_t pid = -1;
  /// Meaningful only when the launch waited for the end.
  int32_t exitCode = kExitNotStarted;
};

struct NodeProcess {
  /// For a container, the pid of the tool that runs it.
  int32_t pid = 0;
  /// Empty for a plain process.
  std::string containerName;
  std::string commandLine;
};

/// A process launched for a pool whose node has not joined the pool in time.
struct UnjoinedLaunch {
  int32_t pid = 0;
  std::string pool;
  std::string commandLine;
  double joinTimeInSeconds = 0;
  /// The vertex that waits for the node.
  ClientId vertex;
  /// Whether the process still runs, so that it has been ended now.
  bool ended = false;
};

struct ProcessEnd {
  int32_t pid = -1;
  uint32_t exitCode = 0;
  std::string commandLine;
  /// Started by `LaunchHousekeeping`.
  bool housekeeping = false;
};

/// Starts the hypervisor's child processes, boxes them, reports their failures and respawns them.
/// Compute thread only, except where a member says otherwise.
class ProcessSupervisor {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    PoolTable& pools;
    Monitoring& monitoring;
  };

  explicit ProcessSupervisor(const Needs& needs);
  /// Terminates the housekeeping processes that still run.
  ~ProcessSupervisor();

  /// "killProcesses".
  void AddRoutes(MessageRouter& router);

  /// Makes the boxes of the hypervisor's programs and of the pools. Called once, when the settings have
  /// limits.
  void InitProcessBoxing();

  /// Runs a command line for the user of the facade. Safe from any thread, and it may wait for the end.
  ExecuteOutcome Execute(const std::string& commandLine, const ExecuteOptions& options);
  /// Runs a command line at normal priority without added variables. `outputFile` may be empty; `flags` are
  /// `LaunchFlag` bits.
  ExecuteOutcome RunCommand(const std::string& commandLine, const std::string& outputFile, uint32_t flags);
  /// Runs a pool's launcher, whose templates have been filled in, in the pool's box. Nothing, and reported,
  /// when it cannot be started.
  std::optional<NodeProcess> ExecuteNode(const ExecuteAutoScalingOptions& launcher, const std::string& pool,
                                         PoolResource& resource, const TraceContext& trace);
  /// Starts a process that neither holds up a stop nor counts as a failure. Returns why it cannot be started,
  /// or nothing when it has been.
  std::string LaunchHousekeeping(const std::string& commandLine);

  /// Watches a process launched for `pool`, whose node is to join it within `joinTimeInSeconds` as the
  /// vertex `vertex`.
  void AwaitNode(const NodeProcess& process, const std::string& pool, ClientId vertex,
                 double joinTimeInSeconds);
  /// Forgets the launches whose node has joined, and ends and hands over those whose time is up, the
  /// launches whose process has ended meanwhile included. The end of a process ended here is not reported.
  std::vector<UnjoinedLaunch> EndUnjoinedLaunches(double now);
  /// A vertex leaves the graph: a node that had joined, however soon it goes, is no longer awaited.
  void OnNodeLeaving(const GraphNode& node);

  /// Whether the end of any launched process, housekeeping aside, is still to be handled.
  bool HasProcesses() const;
  /// Kills the processes of the local nodes of `pools` and those launched for them that have not joined;
  /// without pools, all that were launched.
  void KillProcesses(const std::vector<std::string>& pools);

  /// Handles the end of the process that "processEnd" names by `key`: reports a failure and notes it in
  /// `HasProcessFailed`, applies the respawn rule and ends the trace. Nothing for a key that is not known.
  std::optional<ProcessEnd> OnProcessEnd(uint64_t key);
  /// Whether any process has ended with a code other than 0. Safe from any thread.
  bool HasProcessFailed() const { return processFailure_; }

 private:
  struct AwaitedNode {
    UnjoinedLaunch launch;
    double deadline = 0;
  };

  ExecuteOutcome Launch(LaunchRequest request);
  void OnFailure(const LaunchedProcess& process);
  bool HasJoined(const AwaitedNode& awaited) const;

  Needs parts_;
  ProcessBoxes boxes_;
  ProcessRegistry housekeeping_;
  RespawnHistory respawns_;
  /// By pid.
  std::map<int32_t, AwaitedNode> awaitedNodes_;
  /// Ended for not joining, until their end is handled.
  std::set<int32_t> endedUnjoined_;
  std::atomic<bool> processFailure_ = false;
};

}  // namespace QZ
