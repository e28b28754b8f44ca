/*
 * Handles two local messages: the end of a launched process, and the check on one that was told to
 * stop. An end goes to the supervisor first, then to the graph, and last to the stop controller,
 * which may finish a waiting stop.
 */
#include "hypervisor/process_watch.h"

#include <fmt/format.h>

#include <qz/core/json/jistream.h>

#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/grid_coordinator.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/nodes/node_lifecycle.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/pools/stop_controller.h"
#include "system/command_line.h"
#include "system/process_registry.h"
#include "system/processes.h"

namespace QZ {
namespace {

bool removeContainer(const std::string& id) {
  // True means that the docker command could be started, not that the container is gone.
  const LaunchResult launch =
      ProcessRegistry().Launch({.commandLine = joinCommandLine({"docker", "rm", "--force", id})});
  return launch.rc != kExitNotStarted;
}

}  // namespace

void ProcessWatch::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kLocal, "processEnd", this, &ProcessWatch::HandleProcessEnd);
  router.Add(Senders::kLocal, kProcessCheck, this, &ProcessWatch::HandleCheckProcess);
}

void ProcessWatch::HandleProcessEnd(const IncomingMessage& message) {
  const std::optional<ProcessEnd> end = parts_.processes.OnProcessEnd(message.json.ReadUint64("data"));
  if (!end) return;
  // Housekeeping programs have no node and hold up no stop, so the coordinator alone hears of
  // them.
  if (end->housekeeping) return parts_.coordinator.OnHousekeepingEnded(end->commandLine);

  OnLaunchEnded(end->pid, end->exitCode != 0);
  // The check is keyed by pid, and the system may give this pid to another process.
  parts_.core.CancelDelayedFor(makeClientId(0, end->pid), kProcessCheck);
  parts_.stop.OnProcessEnded();
}

/// A process that succeeds before its node has connected may be a script that has started the node.
void ProcessWatch::OnLaunchEnded(int32_t pid, bool failed) {
  GraphNode* expected = parts_.graph.FindNode(
      [&](const GraphNode& node) { return node.IsLaunching() && node.GetPid() == pid; });
  // Nothing to do when no launching node has this pid, for instance because the node has connected
  // meanwhile.
  if (!expected) return;
  // After a success the node stays expected without a process, so that it can still connect; after
  // a failure it is removed.
  expected->ForgetProcess();
  if (failed) parts_.lifecycle.RemoveClient(expected->GetClient());
}

void ProcessWatch::HandleCheckProcess(const IncomingMessage& message) {
  const int32_t pid = message.json.ReadInt32("pid");
  // Under another name, the pid has been given to another program.
  std::string name;
  if (!getProcessName(pid, name) || name != message.json.ReadStringView("name")) return;

  const std::string container = message.json.ReadStdString("containerId");
  std::string report =
      container.empty()
          ? fmt::format("The process {} (pid={}) is still alive after 5 minutes.", name, pid)
          : fmt::format("The Docker process {} (containerId={}, pid={}) is still alive after 5 minutes.",
                        name, container, pid);
  // The report is published in any case; it gains the extra sentence only if a kill was asked for
  // and went through.
  if (message.json.ReadBoolean("forceKill") &&
      (container.empty() ? killProcess(pid) : removeContainer(container))) {
    report += " The hypervisor force killed it.";
  }
  parts_.core.errors.PublishError(report);
}

}  // namespace QZ
