/*
 * Replaces the outdated machines of the configured groups in batches, by ordering an outside
 * program to scale out and then in. Each step posts a delayed message to this hypervisor with the
 * direction of the next step and the current counts, and `HandleScale` carries on from there.
 * `stoppingVms_` holds the batch that has been told to leave, and `running_` is shared with the
 * linked hypervisors so that a second upgrade is not begun. The upgrade ends once nothing outdated
 * has been seen for the end delay.
 */
#include "hypervisor/monitoring/rolling_upgrade.h"

#include <algorithm>

#include <qz/core/clock.h>
#include <qz/core/json/jistream.h>

#include "hypervisor/grid/hypervisor_grid.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/message_router.h"
#include "hypervisor/monitoring/program_client.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"

namespace QZ {
namespace {

constexpr double kStepDelayInSeconds = 600;
// Three times the step delay, so several steps in a row have to find nothing outdated before the
// end.
constexpr double kEndDelayInSeconds = 1800;
/// Both delays, under a test runner.
constexpr double kTestDelayInSeconds = 1;

bool anyIn(const std::vector<int32_t>& counts) {
  return std::ranges::any_of(counts, [](int32_t count) { return count > 0; });
}

JSON::JOStream makeOrderFor(const std::string& group) {
  return makeMessage("rollingUpgrade").Add("group", group);
}

}  // namespace

RollingUpgrade::RollingUpgrade(HypervisorCore& core, HypervisorGrid& grid)
    : core_(core), grid_(grid), groups_(core.settings.elasticScalabilityFrom0.groupNames) {
  // Done once, before any counting: `counts[i]` belongs to `groups_[i]`, so the list must not
  // change during an upgrade.
  std::erase(groups_, "");
}

void RollingUpgrade::AddRoutes(MessageRouter& router) {
  router.Add(Senders::kPeer, "rollingUpgradeStart", [this](const IncomingMessage& message) {
    Start(message.json.ReadStringView("newPodDefVersion"));
  });
  router.Add(Senders::kPeer, "rollingUpgradeScale", this, &RollingUpgrade::HandleScale);
  // A peer's status only sets the flag, which makes `Start` return at once here. The steps are run
  // by the hypervisor that began them.
  router.Add(Senders::kPeer, "rollingUpgradeStatus",
             [this](const IncomingMessage& message) { running_ = message.json.ReadBoolean("running"); });
}

void RollingUpgrade::StartInGrid(std::string_view newVersion) {
  if (running_) return;
  // If the upgrade begins here, its running status goes out ahead of the start order, and peers
  // that have taken it in ignore the order. If there was nothing to do here, a peer whose program
  // is connected can still begin.
  Start(newVersion);
  grid_.SendToAll(makeMessage("rollingUpgradeStart").Add("newPodDefVersion", newVersion_));
}

void RollingUpgrade::Start(std::string_view newVersion) {
  if (running_) return;
  // Set before the count, which lists the machines that are outdated relative to this version.
  newVersion_ = newVersion;
  const Counts counts = CountOutdated();
  if (!anyIn(counts)) return;

  BroadcastRunning(true);
  for (const std::string& group : groups_) {
    grid_.SendToGroup(makeMessage("freeze").Add("status", true).Add("newVersion", newVersion_), group);
  }
  // The first order to scale out is sent at once; only the step after it waits for the timer.
  ScheduleStep(ScaleStep(Scale::kOut, counts), counts);
}

void RollingUpgrade::HandleScale(const IncomingMessage& message) {
  // Each step sets the timer of the next. One from outside would stop machines before their time.
  if (!message.sender.IdEquals(kLocalClientId)) return;
  // The step uses the counts taken when it was scheduled. They are taken again below, to judge the
  // end and for the next message.
  const Scale next = ScaleStep(Scale{message.json.ReadUint8("scale")}, message.json.ReadInt32s("nVMs"));
  const Counts counts = CountOutdated();
  if (!HasSettled(anyIn(counts))) return ScheduleStep(next, counts);

  stoppingVms_.clear();
  // A deadline left over could end the next upgrade too early.
  endDeadline_.reset();
  BroadcastRunning(false);
}

// Carries out one step and returns the direction of the next. With two outdated machines, the
// first step orders two new ones, the second orders the two old ones to stop, and the following
// steps wait until both have left the grid. `kOut` comes back only when there was nothing to stop.
RollingUpgrade::Scale RollingUpgrade::ScaleStep(Scale scale, const Counts& counts) {
  if (scale == Scale::kOut) {
    ScaleOut(counts);
    return Scale::kIn;
  }
  if (stoppingVms_.empty()) return ScaleIn() ? Scale::kIn : Scale::kOut;

  // A machine has left when the grid no longer finds a peer with its id.
  std::erase_if(stoppingVms_, [this](const std::string& id) { return !grid_.FindPeerByVmInstanceId(id); });
  // The next batch begins as soon as the last machine of this one has left.
  if (stoppingVms_.empty()) ScaleOut(CountOutdated());
  return Scale::kIn;
}

void RollingUpgrade::ScaleOut(const Counts& counts) {
  for (size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] > 0) program_->SendToProgram(makeOrderFor(groups_[i]).Add("scaleout", counts[i]));
  }
}

bool RollingUpgrade::ScaleIn() {
  const std::vector<std::vector<GridPeer>> batch = ChooseBatch();
  for (size_t i = 0; i < batch.size(); ++i) {
    std::vector<std::string> ids;
    std::vector<uint32_t> ports;
    for (const GridPeer& peer : batch[i]) {
      ids.push_back(peer.vmInstanceId);
      ports.push_back(peer.address.port);
    }
    if (ids.empty()) continue;

    JSON::JOStream order = makeOrderFor(groups_[i]).Add("scalein", ids);
    if (core_.settings.HasParentPid()) order.Add("ports", ports);
    // Only machines whose order was sent are waited for. The others stay outdated and can be
    // chosen again in a later step.
    if (program_->SendToProgram(order)) stoppingVms_.insert(stoppingVms_.end(), ids.begin(), ids.end());
  }
  // `ScaleStep` calls this only with an empty list, so anything in it now belongs to this batch.
  return !stoppingVms_.empty();
}

void RollingUpgrade::ScheduleStep(Scale scale, const Counts& counts) const {
  core_.PostDelayed(
      makeMessage("rollingUpgradeScale").Add("scale", static_cast<int>(scale)).Add("nVMs", counts),
      core_.settings.HasParentPid() ? kTestDelayInSeconds : kStepDelayInSeconds);
}

// The first count without outdated machines sets the deadline. If that is at second 0, the
// deadline is 1800, and a step later than that ends the upgrade. An outdated machine seen at
// second 600 moves the deadline to 2400 instead of clearing it.
bool RollingUpgrade::HasSettled(bool anyOutdated) {
  const double now = getCurrentTime();
  const double later = now + (core_.settings.HasParentPid() ? kTestDelayInSeconds : kEndDelayInSeconds);
  if (anyOutdated) {
    if (endDeadline_) endDeadline_ = later;
    return false;
  }
  if (!endDeadline_) endDeadline_ = later;
  return now > *endDeadline_;
}

void RollingUpgrade::BroadcastRunning(bool running) {
  running_ = running;
  grid_.SendToAll(makeMessage("rollingUpgradeStatus").Add("running", running));
}

std::vector<std::vector<GridPeer>> RollingUpgrade::ChooseBatch() const {
  std::vector<std::vector<GridPeer>> batch;
  if (!program_ || !program_->IsConnected()) return batch;
  // A negative setting is raised to 0, since the cast would turn it into a huge number.
  auto room = static_cast<size_t>(std::max(core_.settings.elasticScalabilityFrom0.vmToProcessInParallel, 0));
  for (const std::string& group : groups_) {
    std::vector<GridPeer>& outdated = batch.emplace_back(grid_.ListOutdatedVmInstances(group, newVersion_));
    // The groups share the room in their order: with room for 3 and groups of 2 and 4 outdated
    // machines, 2 and 1 are chosen. A group left without room still gets its empty entry, which
    // keeps the indexes in line with `groups_`.
    outdated.resize(std::min(outdated.size(), room));
    room -= outdated.size();
  }
  return batch;
}

// Counts are limited to one batch and are not the total. Without a connected program the result is
// empty, which `anyIn` takes for nothing outdated, so `Start` then does nothing.
RollingUpgrade::Counts RollingUpgrade::CountOutdated() const {
  Counts counts;
  for (const std::vector<GridPeer>& group : ChooseBatch())
    counts.push_back(static_cast<int32_t>(group.size()));
  return counts;
}

}  // namespace QZ
