#include "hypervisor/main_loop.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include <qz/core/clock.h>
#include <qz/core/json/jistream.h>

#include "engine/engine.h"
#include "hypervisor/gate/connection_gate.h"
#include "hypervisor/grid/grid_coordinator.h"
#include "hypervisor/hosted_logger.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/elastic_scaling.h"
#include "hypervisor/monitoring/monitoring.h"
#include "hypervisor/monitoring/simulation.h"
#include "hypervisor/pools/load_meter.h"
#include "hypervisor/pools/pool_scheduler.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "node/context_impl.h"
#include "system/command_line.h"
#include "system/process_registry.h"
#include "system/processes.h"

namespace QZ {
namespace {

/// Each timer sets the next. One that a tool sends must not start a second chain.
bool isOwnTimer(const IncomingMessage& message) { return message.sender.IdEquals(kLocalClientId); }

}  // namespace

void MainLoop::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kLocal, "init", this, &MainLoop::HandleInit);
  router.Add(Senders::kLocal, "loop", this, &MainLoop::HandleLoop);
  router.Add(Senders::kLocal, "pingNode", this, &MainLoop::HandlePingNode);
}

void MainLoop::Begin() {
  parts_.core.Post(makeMessage("init"));
  parts_.core.Post(makeMessage("loop"));
  SchedulePing();
}

void MainLoop::HandleInit(const IncomingMessage&) {
  if (std::exchange(initialized_, true)) return;
  parts_.monitoring.Start();
  parts_.elasticScaling.Start();
  parts_.logger.Start();
  parts_.gate.Start();
  parts_.simulation.Start();

  const HypervisorSettingsImpl& settings = parts_.core.settings;
  if (settings.HasValidProbes()) {
    parts_.processes.RunCommand(
        joinCommandLine({"QZHypervisor", "probes", "", settings.GetSettingsFilePath()}), "",
        LaunchFlag::kRespawn | LaunchFlag::kInternalsBox);
  }
}

void MainLoop::HandleLoop(const IncomingMessage& message) {
  const double now = getCurrentTime();
  ExitWithParent();
  parts_.simulation.RequestLoad();
  ReportLateness(message.json.ReadDouble("expected"), now);
  parts_.core.errors.ReportHeldBack();

  parts_.load.ComputeLoad();
  parts_.elasticScaling.Supervise(now);
  parts_.coordinator.ExchangeInfos(now);

  parts_.scheduler.ExpirePendingRequests(now);
  for (GraphNode* node : parts_.graph.Nodes()) node->CheckSoftMemoryLimit();
  parts_.scheduler.DispatchPending();
  parts_.scheduler.EndUnjoinedLaunches(now);
  parts_.scheduler.LaunchNodes(message.channel.GetTraceContext());
  parts_.coordinator.RepairLinksWhenDue();

  if (!isOwnTimer(message)) return;
  const double next = now + parts_.core.settings.loopPeriodInSeconds;
  parts_.core.engine.PushDelayedMessage(makeMessage("loop").Add("expected", next), next);
}

void MainLoop::ExitWithParent() {
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  if (!settings.HasParentPid() || isProcessAlive(settings.parentPid)) return;
  parts_.core.context.GetProcessRegistry().ReleaseAll(/*kill=*/true);
  // The other threads are still at work, so no destructor may run.
  std::fflush(nullptr);
  std::_Exit(EXIT_SUCCESS);
}

void MainLoop::ReportLateness(double expected, double now) {
  const double lateness = now - expected;
  if (expected <= 0 || lateness <= parts_.core.settings.loopDelayThresholdInSeconds) return;
  parts_.core.errors.PublishError("Hypervisor loop delayed by " +
                                  std::to_string(static_cast<int64_t>(lateness)) + " seconds");
}

void MainLoop::HandlePingNode(const IncomingMessage& message) {
  for (const GraphNode* node : parts_.graph.Nodes()) node->GetClient().Interrupt();
  if (isOwnTimer(message)) SchedulePing();
}

void MainLoop::SchedulePing() {
  const double period = parts_.core.settings.pingTimeoutInSeconds;
  if (period > 0) parts_.core.PostDelayed(makeMessage("pingNode"), period);
}

}  // namespace QZ
