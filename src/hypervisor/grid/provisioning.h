#pragma once

#include <string>
#include <vector>

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class HypervisorGrid;
class MessageRouter;
class NodeGraph;
class PoolTable;
struct HypervisorCore;
struct IncomingMessage;
struct SettingsReports;

/// Adds and removes pools at run time, here or on a group of hypervisors, keeps the grid informed of who
/// provides what, and answers questions about pools. Compute thread only.
class Provisioning {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    PoolTable& pools;
    HypervisorGrid& grid;
  };

  explicit Provisioning(const Needs& needs) : parts_(needs) {}

  /// "addProvisioning", "removeProvisioning", "declarePools", "removePool", "isPoolSelectable",
  /// "isPoolProvisionable" and "nbOfNodesPerPool?".
  void AddRoutes(MessageRouter& router);

 private:
  /// Where a request that may name a group is to be carried out.
  enum class Destination { kHere, kElsewhere, kNobody };
  /// Passes `request` on to the group that it names, if any, and reports a group that nobody belongs to.
  Destination ForwardToGroup(const JSON::JIStream& request);

  void HandleAddProvisioning(const IncomingMessage& message);
  void RemoveProvisionedPools(const JSON::JIStream& request);
  /// What the settings reported of the pool objects.
  SettingsReports DeclarePools(const JSON::JIStream& request);
  void HandleRemoveProvisioning(const IncomingMessage& message);
  /// False when our settings had no pool of that name.
  bool RemovePool(const std::string& name);

  void HandleDeclarePools(const IncomingMessage& message);
  void HandleRemovePool(const IncomingMessage& message);

  void AnswerIsPoolProvisionable(const IncomingMessage& message) const;
  void AnswerNodesPerPool(const IncomingMessage& message) const;

  Needs parts_;
};

}  // namespace QZ
