#include "hypervisor/pools/process_supervisor.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include <qz/core/clock.h>
#include <qz/core/cuid.h>
#include <qz/core/environment.h>
#include <qz/core/json/jistream.h>

#include "engine/engine.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/monitoring.h"
#include "hypervisor/pools/pool_table.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "node/context_impl.h"
#include "system/command_line.h"
#include "system/processes.h"

namespace QZ {
namespace {

ProcessEndSink postingTo(Engine& engine) {
  return [&engine](const std::string& message) { engine.PostText(Message(message)); };
}

constexpr int kMebibyteShift = 20;

/// Why nothing was started; empty when something was.
std::string describeFailure(const LaunchResult& launch, const std::string& commandLine) {
  if (!launch.message.empty() || launch.rc != kExitNotStarted) return launch.message;
  return describeUnstartedProgram(commandLine, launch.startError);
}

std::string describeEnd(const LaunchedProcess& process) {
  if (process.killedAtMemoryLimit)
    return fmt::format("was killed at its memory limit of {} MiB",
                       *process.killedAtMemoryLimit >> kMebibyteShift);
  return fmt::format("has exited with rc={}", static_cast<uint32_t>(process.exitCode));
}

}  // namespace

ProcessSupervisor::ProcessSupervisor(const Needs& needs) : parts_(needs), boxes_(needs.core) {}

ProcessSupervisor::~ProcessSupervisor() { housekeeping_.ReleaseAll(/*kill=*/true); }

void ProcessSupervisor::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kPeer, "killProcesses",
             [this](const IncomingMessage& message) { KillProcesses(message.json.ReadStdStrings("pools")); });
}

void ProcessSupervisor::InitProcessBoxing() {
  if (!boxes_.Internals()) return;
  for (auto& [pool, resource] : parts_.pools.All()) boxes_.OfPool(pool, resource);
}

// Launching.

ExecuteOutcome ProcessSupervisor::Execute(const std::string& commandLine, const ExecuteOptions& options) {
  return Launch({.commandLine = commandLine,
                 .redirectFile = options.GetRedirectOutput(),
                 .flags = static_cast<uint32_t>(options.GetPolicy()),
                 .priority = static_cast<uint32_t>(options.GetPriority()),
                 .environment = options.GetEnvironment(),
                 .tracer = launchTracer()});
}

ExecuteOutcome ProcessSupervisor::RunCommand(const std::string& commandLine, const std::string& outputFile,
                                             uint32_t flags) {
  return Launch({.commandLine = commandLine,
                 .redirectFile = outputFile,
                 .flags = flags,
                 .box = (flags & LaunchFlag::kInternalsBox) ? boxes_.Internals() : nullptr,
                 .tracer = launchTracer()});
}

std::optional<NodeProcess> ProcessSupervisor::ExecuteNode(const ExecuteAutoScalingOptions& launcher,
                                                          const std::string& pool, PoolResource& resource,
                                                          const TraceContext& trace) {
  NodeProcess process;
  std::string commandLine = launcher.GetExecutable();
  if (launcher.IsDocker()) {
    process.containerName = Cuid::Generate().GetStringView().ToString();
    commandLine =
        fmt::format("podman run --name {} --env QZ_NODE_INDEX --network=host {} {} --containerized -hp {}",
                    process.containerName,
                    quoteArgument(parts_.core.settings.containerRegistry + launcher.GetDockerImage()),
                    commandLine, parts_.core.context.GetHypervisorAddress());
  }
  const ExecuteOutcome outcome = Launch({.commandLine = commandLine,
                                         .redirectFile = launcher.GetRedirectOutput(),
                                         .flags = static_cast<uint32_t>(launcher.GetPolicy()),
                                         .priority = static_cast<uint32_t>(launcher.GetPriority()),
                                         .environment = launcher.GetEnvironment(),
                                         .box = boxes_.OfPool(pool, resource),
                                         .tracer = launchTracer(trace)});
  if (outcome.result != kOk) return std::nullopt;
  process.pid = outcome.pid;
  process.commandLine = std::move(commandLine);
  return process;
}

ExecuteOutcome ProcessSupervisor::Launch(LaunchRequest request) {
  HypervisorCore& core = parts_.core;
  const std::string commandLine = request.commandLine;
  request.onEnd = postingTo(core.engine);
  request.ownSession = true;
  if (core.settings.HasLogger()) request.environment.try_emplace("QZLOG", "hypervisor");
  const LaunchResult launch = commandLine.empty() ? LaunchResult{.message = "can't execute ''"}
                                                  : core.context.Execute(std::move(request));

  ExecuteOutcome outcome;
  if (const std::string failure = describeFailure(launch, commandLine); !failure.empty()) {
    core.errors.PublishError("The hypervisor " + failure);
  } else {
    outcome = {.result = kOk, .pid = launch.pid, .exitCode = launch.rc};
    if (launch.rc != 0) processFailure_ = true;
  }
  parts_.monitoring.RecordHypervisorEvent("Execute: " + commandLine, outcome.result);
  return outcome;
}

std::string ProcessSupervisor::LaunchHousekeeping(const std::string& commandLine) {
  const LaunchResult launch = housekeeping_.Launch(
      {.commandLine = commandLine, .onEnd = postingTo(parts_.core.engine), .ownSession = true});
  return describeFailure(launch, commandLine);
}

void ProcessSupervisor::AwaitNode(const NodeProcess& process, const std::string& pool, ClientId vertex,
                                  double joinTimeInSeconds) {
  if (process.pid <= 0) return;
  awaitedNodes_[process.pid] = {{.pid = process.pid,
                                 .pool = pool,
                                 .commandLine = process.commandLine,
                                 .joinTimeInSeconds = joinTimeInSeconds,
                                 .vertex = vertex},
                                getCurrentTime() + joinTimeInSeconds};
}

bool ProcessSupervisor::HasJoined(const AwaitedNode& awaited) const {
  const GraphNode* node = parts_.graph.FindNodeById(awaited.launch.vertex);
  return node && !node->IsLaunching();
}

std::vector<UnjoinedLaunch> ProcessSupervisor::EndUnjoinedLaunches(double now) {
  std::vector<UnjoinedLaunch> overdue;
  ProcessRegistry& registry = parts_.core.context.GetProcessRegistry();
  for (auto awaited = awaitedNodes_.begin(); awaited != awaitedNodes_.end();) {
    if (HasJoined(awaited->second)) {
      awaited = awaitedNodes_.erase(awaited);
    } else if (now >= awaited->second.deadline) {
      UnjoinedLaunch& launch = overdue.emplace_back(std::move(awaited->second.launch));
      launch.ended = registry.Kill(launch.pid);
      if (launch.ended) endedUnjoined_.insert(launch.pid);
      awaited = awaitedNodes_.erase(awaited);
    } else {
      ++awaited;
    }
  }
  return overdue;
}

void ProcessSupervisor::OnNodeLeaving(const GraphNode& node) {
  if (node.IsLaunching()) return;
  std::erase_if(awaitedNodes_,
                [&](const auto& awaited) { return awaited.second.launch.vertex == node.GetId(); });
}

bool ProcessSupervisor::HasProcesses() const { return !parts_.core.context.GetProcessRegistry().IsEmpty(); }

// Ending.

void ProcessSupervisor::KillProcesses(const std::vector<std::string>& pools) {
  std::set<int32_t> pids;
  if (pools.empty()) {
    for (const int32_t pid : parts_.core.context.GetProcessRegistry().GetPids()) pids.insert(pid);
  }
  for (const std::string& pool : pools) {
    for (const GraphNode* node : parts_.graph.NodesOfPool(pool)) {
      if (node->HasSignallableProcess()) pids.insert(node->GetPid());
    }
  }
  // Launched for those pools, they may have no vertex any more, or one of another pool.
  const std::vector<int32_t> running = parts_.core.context.GetProcessRegistry().GetPids();
  for (const auto& [pid, awaited] : awaitedNodes_) {
    if (std::ranges::find(pools, awaited.launch.pool) != pools.end() &&
        std::ranges::find(running, pid) != running.end())
      pids.insert(pid);
  }
  for (const int32_t pid : pids) {
    std::string name;
    if (!getProcessName(pid, name) || !killProcess(pid)) continue;
    parts_.core.errors.PublishError(
        fmt::format("The hypervisor force killed the process {} (pid={})", name, pid));
  }
}

std::optional<ProcessEnd> ProcessSupervisor::OnProcessEnd(uint64_t key) {
  std::optional<LaunchedProcess> process = housekeeping_.TakeEnded(key);
  const bool housekeeping = process.has_value();
  if (!housekeeping) process = parts_.core.context.GetProcessRegistry().TakeEnded(key);
  if (!process) return std::nullopt;

  // One that ended for not joining its pool has been reported then.
  const bool endedUnjoined = !housekeeping && endedUnjoined_.erase(process->pid) != 0;
  if (endedUnjoined) processFailure_ = true;
  if (!housekeeping && !endedUnjoined && process->exitCode != 0) OnFailure(*process);
  if (!housekeeping && process->exitCode != 0) awaitedNodes_.erase(process->pid);
  if (process->trace) process->trace->End(process->exitCode);
  return ProcessEnd{process->pid, static_cast<uint32_t>(process->exitCode), std::move(process->commandLine),
                    housekeeping};
}

void ProcessSupervisor::OnFailure(const LaunchedProcess& process) {
  HypervisorCore& core = parts_.core;
  const auto report = [&](std::string_view what) {
    core.errors.PublishError(fmt::format("The process {} (pid={}) {}\nCommand line: {}",
                                         commandLineProgram(process.commandLine), process.pid, what,
                                         process.commandLine));
  };
  processFailure_ = true;
  report(describeEnd(process));
  if (!(process.flags & (LaunchFlag::kRespawn | LaunchFlag::kElasticScalability))) return;

  if (!respawns_.AdmitFailure(process.commandLine, getCurrentTime())) {
    report(
        "exited 5 times in 60 seconds, with a code other than 0. "
        "Its automatic respawn is disabled to protect the machine");
    if (process.flags & LaunchFlag::kElasticScalability)
      core.Post(makeMessage("elasticScalability").Add("action", "-stop"));
  } else if (process.flags & LaunchFlag::kRespawn) {
    core.PostDelayed(makeMessage("execute")
                         .Add("executable", process.commandLine)
                         .Add("filename", process.redirectFile)
                         .Add("flags", static_cast<int32_t>(process.flags)),
                     core.settings.loopPeriodInSeconds);
  }
}

}  // namespace QZ
