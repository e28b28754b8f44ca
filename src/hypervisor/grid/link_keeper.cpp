#include "hypervisor/grid/link_keeper.h"

#include <fmt/format.h>

#include <utility>

#include <qz/core/clock.h>
#include <qz/node/multiplexer.h>

#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/pools/process_supervisor.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/forwarders.h"
#include "node/context_impl.h"
#include "system/command_line.h"

namespace QZ {
namespace {

constexpr std::string_view kRepairCommand = "QZHypervisor -q link ";

struct IgnoredAnswers final : Results {
  using Results::Results;
};

/// Always between quotes. Adding them is safe, since the text ends in a port and not in a backslash.
std::string quoteAddress(const HypervisorAddress& address) {
  const std::string argument = quoteArgument(address.ToString());
  return argument.starts_with('"') ? argument : '"' + argument + '"';
}

}  // namespace

bool isLinkRepairCommand(std::string_view commandLine) {
  return commandLine.starts_with(kRepairCommand) && commandLine.find("-repair") != std::string_view::npos;
}

void LinkKeeper::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kPeer, "infos", this, &LinkKeeper::HandleInfos);
  router.Add(Senders::kPeer, "hypStop", this, &LinkKeeper::HandleHypStop);
  router.Add(Senders::kPeer, "repairStatus", this, &LinkKeeper::HandleRepairStatus);
  router.Add(Senders::kPeer, "grid", this, &LinkKeeper::HandleGrid);
}

// What the hypervisors tell each other.

JSON::JOStream LinkKeeper::WriteInfos() const {
  JSON::JOStream infos = makeMessage("infos");
  parts_.grid.WriteProbes(infos);
  parts_.grid.WriteKnownLinks(infos);
  return infos;
}

void LinkKeeper::ExchangeInfos(double now) {
  HypervisorGrid& grid = parts_.grid;
  const HypervisorSettingsImpl& settings = parts_.core.settings;
  grid.Links().Expire(now);
  const bool usersChanged = grid.TakeMonitoringUsersChanged();
  if (grid.CountHypervisors() == 1) return;

  JSON::JOStream infos = WriteInfos().Add("fromLoop", true);
  if (usersChanged && settings.HasAuthentication()) grid.WriteMonitoringUsers(infos);
  Multiplexer multiplexer(new IgnoredAnswers(parts_.core.engine));
  grid.MultiplexToResponsive(multiplexer, std::move(infos));
  if (!settings.HasParentPid()) grid.CheckResponsiveness(now);
}

void LinkKeeper::InviteToRepair(const Client& connection) const {
  parts_.core.Send(connection, WriteInfos().Add("repair", true));
}

void LinkKeeper::HandleInfos(const IncomingMessage& message) {
  const JSON::JIStream& infos = message.json;
  if (!parts_.grid.HandlePeerInfos(message.sender, infos) && infos.ReadBoolean("fromLoop")) {
    parts_.core.Send(message.sender, makeMessage("removeLink"));
  }
  parts_.grid.Links().AddLinks(infos.ReadObjects("knownLinks"));
  parts_.grid.Links().MergeStopped(infos.ReadObjects("stoppedLinks"));
  if (infos.ReadBoolean("repair") && MayRepair() && parts_.grid.CountHypervisors() <= 2) RepairLinks();
}

void LinkKeeper::HandleHypStop(const IncomingMessage& message) {
  const HypervisorAddress address = readAddress(message.json);
  if (parts_.grid.HasPeer(address)) parts_.grid.Links().Stop(address, getCurrentTime());
}

// What the tool tells us.

void LinkKeeper::HandleRepairStatus(const IncomingMessage& message) {
  for (const JSON::JIStream& link : message.json.ReadObjects("links")) {
    parts_.grid.Links().SetResult(readAddress(link), LinkResult::kFailed);
  }
}

void LinkKeeper::HandleGrid(const IncomingMessage& message) {
  const HypervisorAddress& own = parts_.core.ownAddress;
  LinkTable& links = parts_.grid.Links();
  links.Clear();
  for (const JSON::JIStream& link : message.json.ReadObjects("set")) {
    const HypervisorAddress address = readAddress(link);
    links.AddLink(isLoopbackName(address.hostname) ? HypervisorAddress(own.hostname, address.port, own.uuid)
                                                   : address);
  }
}

// Repair.

bool LinkKeeper::MayRepair() const { return !parts_.core.runState.frozen && !parts_.core.runState.stopping; }

void LinkKeeper::RepairLinksWhenDue() {
  // Every member of a grid repairs, so each has to do it less often in a large one.
  const int32_t period = parts_.grid.CountHypervisors() / 10 + 2;
  if (MayRepair() && ++passesSinceRepair_ >= period) RepairLinks();
}

void LinkKeeper::RepairLinks() {
  passesSinceRepair_ = 0;
  if (repairRunning_) return;
  const std::string targets = CollectLinksToRepair();
  if (targets.empty()) return;
  const std::string failure = parts_.processes.LaunchHousekeeping(fmt::format(
      "{}{}{} -maxTries 1 -repair", kRepairCommand, parts_.core.context.GetHypervisorAddress(), targets));
  repairRunning_ = failure.empty();
  // It is tried again at every round, and one report of a fault that lasts is enough.
  const bool failedBefore = std::exchange(repairLaunchFailed_, !repairRunning_);
  if (!repairRunning_ && !failedBefore) parts_.core.errors.PublishError("The hypervisor " + failure);
}

std::string LinkKeeper::CollectLinksToRepair() {
  std::string arguments;
  for (const HypervisorAddress& address : parts_.grid.Links().TakeDue(getCurrentTime())) {
    if (parts_.grid.HasPeer(address)) continue;
    Log::qzHypervisorLinkRepairRequest(parts_.core.ownAddress, address);
    arguments += ' ' + quoteAddress(address);
  }
  return arguments;
}

void LinkKeeper::OnHousekeepingEnded(const std::string& commandLine) {
  if (isLinkRepairCommand(commandLine)) repairRunning_ = false;
}

}  // namespace QZ
