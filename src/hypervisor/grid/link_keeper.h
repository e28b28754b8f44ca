#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace JSON {
class JOStream;
}

namespace QZ {

class Client;
class HypervisorGrid;
class MessageRouter;
class ProcessSupervisor;
struct HypervisorCore;
struct IncomingMessage;

bool isLinkRepairCommand(std::string_view commandLine);

/// Holds the grid together: exchanges loads and link tables with the others, and has the command-line tool
/// restore the links that were lost. Compute thread only.
class LinkKeeper {
 public:
  struct Needs {
    HypervisorCore& core;
    HypervisorGrid& grid;
    ProcessSupervisor& processes;
  };

  explicit LinkKeeper(const Needs& needs) : parts_(needs) {}

  /// "infos", "hypStop", "repairStatus" and "grid".
  void AddRoutes(MessageRouter& router);

  void ExchangeInfos(double now);
  /// Shows a hypervisor that has just come back the whole grid, so that it links with the rest at once.
  void InviteToRepair(const Client& connection) const;

  void RepairLinksWhenDue();
  void OnHousekeepingEnded(const std::string& commandLine);

 private:
  JSON::JOStream WriteInfos() const;
  void HandleInfos(const IncomingMessage& message);
  void HandleHypStop(const IncomingMessage& message);
  void HandleRepairStatus(const IncomingMessage& message);
  void HandleGrid(const IncomingMessage& message);

  bool MayRepair() const;
  void RepairLinks();
  /// The lost links that are due, as arguments for the tool.
  std::string CollectLinksToRepair();

  Needs parts_;
  int32_t passesSinceRepair_ = 0;
  bool repairRunning_ = false;
  /// The last repair process could not be started.
  bool repairLaunchFailed_ = false;
};

}  // namespace QZ
