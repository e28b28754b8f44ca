/*
 * Turns orders to stop or freeze into changes of the run state, notices to nodes and linked
 * hypervisors and, at the end, the stop of the engine. An accepted stop freezes first, tells the
 * nodes and then reaches `StopGrid` by one of several ways: at once, when the last process has
 * ended, when polling finds that the nodes have left, or at a deadline. Waiting is done with
 * delayed messages that come back through the routes, so nothing here blocks. Answers that depend
 * on other hypervisors are given by the destructors of the results objects.
 */
#include "hypervisor/pools/stop_controller.h"

#include <qz/core/json/jistream.h>
#include <qz/engine/channel.h>
#include <qz/node/multiplexer.h>

#include "engine/engine.h"
#include "hypervisor/graph/node_graph.h"
#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/elastic_scaling.h"
#include "hypervisor/pool_names.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/forwarders.h"

namespace QZ {
namespace {

constexpr double kDelayedStopPeriodInSeconds = 10;
// Used instead of the longer period when the settings carry a parent pid.
constexpr double kDelayedStopTestPeriodInSeconds = 1;
constexpr double kGridStopTimeoutInSeconds = 10;

/// What the scaling program asks of a machine that it wants to take away.
constexpr StopOptions kMachineStop(StopOptions::kOnlyIfNoNodes | StopOptions::kMaintainProcess);

// A launched node counts only once it has a connection, so a program that is still starting does
// not hold up a stop. A node that was not launched counts even without connections.
bool isConnectedUserNode(const GraphNode& node) {
  if (node.IsStopping() || node.IsDistant() || node.IsInternal()) return false;
  if (isReservedPool(node.GetPool()) || node.GetPool() == kScalingProgram) return false;
  return !node.WasLaunched() || node.CountConnections() != 0;
}

/// Stops the engine once every linked hypervisor has taken note of the stop.
class StopResults final : public Results {
 public:
  explicit StopResults(Engine& engine) : Results(engine), engine_(engine) {}
  ~StopResults() override {
    // The stop hangs on the release of this object, not on what was answered, so a refusal or an
    // error from a peer cannot prevent it.
    if (!engine_.IsStopped()) engine_.PostCloseOrStop();
  }

 private:
  Engine& engine_;
};

/// Passes another hypervisor's verdict on its own stop to the scaling program. No answer is a no.
class FreezeResults final : public Results {
 public:
  FreezeResults(Engine& engine, ElasticScaling& scaling)
      : Results(engine), engine_(engine), scaling_(scaling) {}
  ~FreezeResults() override {
    // The verdict goes out once, on release. The client is looked up only now, because the scaling
    // program may have gone while the peer was being asked.
    if (!engine_.IsStopped() && scaling_.HasClient()) scaling_.SendStopAnswer(okToStop_);
  }

  ResultCode OnText(const StringView& answer, Channel&) override {
    // Matches the two replies given below: `HandleFreeze` answers "OK" and a refusal in `MayStop`
    // starts with "ERROR: ". If several answers came, the last one would decide.
    okToStop_ = answer.starts_with("OK");
    return kOk;
  }

 private:
  Engine& engine_;
  ElasticScaling& scaling_;
  bool okToStop_ = false;
};

}  // namespace

void StopController::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kPeer, "stopDelayed", [this](const IncomingMessage&) { StopOnceNodesHaveLeft(); });
  // The deadline of a delayed stop: the grid is stopped without asking whether nodes are still
  // connected.
  router.Add(Senders::kPeer, "stopTimeout", [this](const IncomingMessage&) {
    parts_.processes.KillProcesses({});
    StopGrid();
  });
  router.Add(Senders::kPeer, "freeze", this, &StopController::RouteFreeze);
  router.Add(Senders::kPeer, "freezeHypervisor", this, &StopController::HandleFreezeHypervisor);
  // The end of a freeze that nobody lifted. Whatever freezes for good must cancel this timer
  // first, as `HandleStop` does.
  router.Add(Senders::kLocal, "maxFreezeDelay", [this](const IncomingMessage&) {
    parts_.core.errors.PublishError("Unfreeze hypervisor because it was frozen for too long.");
    parts_.runState.frozen = false;
  });
  router.Add(Senders::kLocal, "deployCanary", this, &StopController::HandleDeployCanary);
}

bool StopController::HasConnectedNodes() const {
  return parts_.graph.FindNode(isConnectedUserNode) != nullptr;
}

/// A refusal is published, and answered to `request` if there is one.
bool StopController::MayStop(StopOptions options, const IncomingMessage* request) {
  // Without the "only if no nodes" option the graph is not consulted at all.
  if (!options.OnlyIfNoNodes() || !HasConnectedNodes()) return true;
  std::string refusal = "Hypervisor not stopped as there is still Nodes connected to it ( ";
  for (const GraphNode* node : parts_.graph.Nodes()) {
    if (isConnectedUserNode(*node)) refusal += node->GetPool() + ' ';
  }
  refusal += ").";
  parts_.core.errors.PublishError(refusal);
  // `request` is null when the question comes from `HandleFreezeHypervisor` about its own machine;
  // the verdict then goes to the scaling program instead.
  if (request) request->Answer("ERROR: " + refusal);
  return false;
}

// Stopping.

bool StopController::HandleStop(const IncomingMessage& message) {
  const JSON::JIStream& json = message.json;
  const StopOptions options(json.ReadUint32("stopOptions"));
  // Checked before anything is written, so that a refused stop leaves flags, seed, timers and the
  // frozen state as they were.
  if (!MayStop(options, &message)) return false;

  parts_.runState.stopFlags = options.GetFlags();
  parts_.runState.stopSeed = json.ReadUint32("seed");
  // A timer left from an earlier freeze would otherwise lift the freeze in the middle of the stop.
  parts_.core.CancelDelayed("maxFreezeDelay");
  Freeze("Freeze hypervisor by Stop()");
  TellNodesOfStop(message);

  // A timeout of 0 means that no kill is scheduled.
  if (const uint32_t patience = json.ReadUint32("waitProcessesTimeout"); patience != 0)
    parts_.core.PostDelayed(makeMessage("killProcesses"), patience);

  if (options.Delayed()) {
    // Posted before the nodes are looked at: if none is connected, `StopGrid` runs within the next
    // call and has to find this timer to cancel it.
    parts_.core.PostDelayed(makeMessage("stopTimeout"), json.ReadUint32("delayedTimeout"));
    StopOnceNodesHaveLeft();
  } else if (!options.WaitProcesses() || !parts_.processes.HasProcesses()) {
    // With processes still to wait for, the stop is accepted but not carried out here;
    // `OnProcessEnded` goes on with it.
    StopGrid();
  }
  return true;
}

void StopController::TellNodesOfStop(const IncomingMessage& message) {
  // Built once, so that each node is sent the same copy of the order, with its original members.
  const Message notice = JSON::JOStream(message.json).ToMessage();
  for (const GraphNode* node : parts_.graph.Nodes()) {
    if (node->IsDistant() || node->IsLaunching()) continue;
    parts_.core.engine.QueueOutgoing(node->GetClient(), HeaderWord::Make(false, HeaderType::kHypervisorStop),
                                     notice);
  }
}

void StopController::StopOnceNodesHaveLeft() {
  // Polls by posting "stopDelayed", whose route calls this method again. The chain ends when no
  // user node is connected or when `StopGrid` cancels the message.
  if (!HasConnectedNodes()) return StopGrid();
  const bool testMode = parts_.core.settings.HasParentPid();
  parts_.core.PostDelayed(makeMessage("stopDelayed"),
                          testMode ? kDelayedStopTestPeriodInSeconds : kDelayedStopPeriodInSeconds);
}

void StopController::OnProcessEnded() {
  // The flags are 0 until a stop has been accepted, so in ordinary service the end of a process
  // changes nothing. For a delayed stop the end of the last process is enough; connected nodes are
  // not looked at again.
  const StopOptions options(parts_.runState.stopFlags);
  if ((options.Delayed() || options.WaitProcesses()) && !parts_.processes.HasProcesses()) StopGrid();
}

void StopController::StopGrid() {
  HypervisorCore& core = parts_.core;
  parts_.runState.stopping = true;
  // The poll, the deadline and the last process can each lead here. Cancelling both timers keeps
  // the other two from starting the grid's stop a second time.
  core.CancelDelayed("stopDelayed");
  core.CancelDelayed("stopTimeout");
  // Due at once under a parent pid, otherwise after 10 seconds.
  core.PostDelayed(makeMessage("timeoutForStop"),
                   core.settings.HasParentPid() ? 0 : kGridStopTimeoutInSeconds);

  JSON::JOStream notice = makeMessage("hypStop");
  core.ownAddress.Serialize(notice);
  // The engine is not stopped in this method: that follows from the release of this results
  // object.
  Multiplexer multiplexer(new StopResults(core.engine));
  parts_.grid.MultiplexToResponsive(multiplexer, std::move(notice));
}

// Freezing.

void StopController::Freeze(std::string_view event) {
  parts_.runState.frozen = true;
  Log::qzHypervisorFreeze_v1(event);
}

void StopController::RouteFreeze(const IncomingMessage& message) {
  const JSON::JIStream& json = message.json;
  // A message without "status" comes from `HandleDeployCanary`. After a canary "v2", the
  // hypervisor that holds "v2" ignores it, while one with an empty or different canary version
  // freezes. No timer is started for such a freeze.
  if (!json.Exist("status")) {
    if (json.ReadStdString("version") != canaryVersion_)
      Freeze("Freeze hypervisor by RollingUpgrade deployCanary");
  } else if (!json.Exist("newVersion") ||
             json.ReadStdString("newVersion") != parts_.core.settings.podDefVersion) {
    // Reached when no new version is named or when it differs from the own one; a hypervisor that
    // already has the new version is left alone.
    HandleFreeze(message);
  }
}

void StopController::HandleFreeze(const IncomingMessage& message) {
  const bool freeze = message.json.ReadBoolean("status");
  // Only a freeze can be refused, never an unfreeze. `MayStop` has answered by then, and an
  // earlier freeze keeps its timer.
  if (freeze && !MayStop(StopOptions(message.json.ReadUint32("stopOptions")), &message)) return;

  // Needed in both directions: an unfreeze has no more use for the timer, and a repeated freeze
  // starts its delay anew.
  parts_.core.CancelDelayed("maxFreezeDelay");
  if (freeze) {
    Freeze("Freeze hypervisor");
  } else {
    parts_.runState.frozen = false;
    Log::qzHypervisorUnfreeze_v1("Unfreeze hypervisor");
  }

  // Whoever names the machine means to take it away, and may never come back to it.
  if (message.json.ReadStringView("vmInstanceId").empty()) return;
  // `FreezeResults` on the asking side looks for this very prefix.
  message.Answer("OK");
  if (freeze)
    parts_.core.PostDelayed(makeMessage("maxFreezeDelay"), parts_.core.settings.maxFreezeDelayInSeconds);
}

void StopController::HandleDeployCanary(const IncomingMessage& message) {
  // Set before the message goes out, so that `RouteFreeze` recognises the version as its own.
  canaryVersion_ = message.json.ReadStdString("version");
  parts_.grid.SendToAll(makeMessage("freeze").Add("version", canaryVersion_));
}

void StopController::HandleFreezeHypervisor(const IncomingMessage& message) {
  const std::string_view vmInstanceId = message.json.ReadStringView("vmInstanceId");
  if (vmInstanceId.empty()) return;
  const std::optional<GridPeer> target = parts_.grid.FindPeerByVmInstanceId(vmInstanceId);
  const bool isOwnMachine = target && target->address == parts_.core.ownAddress;

  ElasticScaling& scaling = parts_.elasticScaling;
  // Numbered machines are judged by number and count before they are asked. With scaling per
  // group, only the nodes connected to the machine matter.
  if (!scaling.IsElasticScalabilityPerGroup()) {
    if (const char* objection = FindObjectionToStop(target.value_or(GridPeer()), isOwnMachine)) {
      Log::qzError(objection);
      if (scaling.HasClient()) scaling.SendStopAnswer(false);
      return;
    }
  } else if (isOwnMachine) {
    // The own machine is judged directly, with no message sent. Passing no request keeps a refusal
    // from being answered to the sender as well.
    if (scaling.HasClient()) scaling.SendStopAnswer(MayStop(kMachineStop, nullptr));
    return;
  }

  // Created before the target is checked: for an unknown machine nobody is asked, and the verdict
  // still holds its initial false.
  Multiplexer multiplexer(new FreezeResults(parts_.core.engine, scaling));
  if (!target) return;
  // The copy keeps "vmInstanceId", without which `HandleFreeze` on the target would not answer.
  parts_.grid.SendToPeer(
      *target, multiplexer,
      JSON::JOStream(message.json).Add("_", "freeze").Add("stopOptions", kMachineStop.GetFlags()));
}

/// For a deployment of numbered machines. Null when the target may be asked.
const char* StopController::FindObjectionToStop(const GridPeer& target, bool isOwnMachine) const {
  // The count is taken in the target's own group: with `vmInitialCount` 3, a group of four may
  // lose a machine and a group of three may not.
  if (target.vmInstanceNumber == 0) return "VM0 can't be stopped.";
  if (parts_.grid.CountHypervisors(target.group) <= parts_.core.settings.vmInitialCount)
    return "Hypervisor not stopped because VM count <= vmInitialCount.";
  return isOwnMachine ? "Hypervisor not stopped as VEVeduvavAriredazivo is running on it." : nullptr;
}

}  // namespace QZ
