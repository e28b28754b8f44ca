#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace QZ {

class HypervisorGrid;
class MessageRouter;
class ProgramClient;
struct GridPeer;
struct HypervisorCore;
struct IncomingMessage;

/// Replaces the machines that run an older version, a batch at a time: the from-0 program is asked to start
/// new ones, then to stop as many old ones. The hypervisor to which that program is connected drives the
/// upgrade, and the others only know that it runs. Compute thread only.
class RollingUpgrade {
 public:
  RollingUpgrade(HypervisorCore& core, HypervisorGrid& grid);

  /// "rollingUpgradeStart", "rollingUpgradeScale" and "rollingUpgradeStatus".
  void AddRoutes(MessageRouter& router);
  /// `program` is null without a from-0 section.
  void Init(ProgramClient* program) { program_ = program; }

  bool IsRunning() const { return running_; }
  /// Has the upgrade started by whichever hypervisor can drive it, unless one runs already.
  void StartInGrid(std::string_view newVersion);

 private:
  /// The values travel in "rollingUpgradeScale".
  enum class Scale : uint8_t { kIn = 1, kOut = 2 };
  /// How many machines of each group are in a batch.
  using Counts = std::vector<int32_t>;

  void Start(std::string_view newVersion);
  void HandleScale(const IncomingMessage& message);
  /// Takes one step, and returns the next.
  Scale ScaleStep(Scale scale, const Counts& counts);
  void ScaleOut(const Counts& counts);
  /// False when there was nothing to stop.
  bool ScaleIn();
  void ScheduleStep(Scale scale, const Counts& counts) const;
  /// Whether no outdated hypervisor has been seen for the end delay.
  bool HasSettled(bool anyOutdated);
  void BroadcastRunning(bool running);

  /// For each group, its outdated hypervisors that fit into one batch; nothing without the program.
  std::vector<std::vector<GridPeer>> ChooseBatch() const;
  Counts CountOutdated() const;

  HypervisorCore& core_;
  HypervisorGrid& grid_;
  ProgramClient* program_ = nullptr;
  std::vector<std::string> groups_;

  bool running_ = false;
  std::string newVersion_;
  /// The machines of the current scale-in. Empty between two of them.
  std::vector<std::string> stoppingVms_;
  std::optional<double> endDeadline_;
};

}  // namespace QZ
