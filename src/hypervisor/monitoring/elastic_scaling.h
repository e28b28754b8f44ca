#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <string_view>

#include <qz/engine/channel.h>

#include "hypervisor/monitoring/rolling_upgrade.h"

namespace JSON {
class JIStream;
class JOStream;
}  // namespace JSON

namespace QZ {

class ClientToElasticScalabilityNode;
class GraphNode;
class HypervisorGrid;
class MessageRouter;
class Monitoring;
class NodeGraph;
struct HypervisorAddress;
struct HypervisorCore;
struct IncomingMessage;

/// Talks to the programs that add and remove whole machines, and runs rolling upgrades through them.
/// Without their sections in the settings it does nothing. Compute thread only.
class ElasticScaling {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    HypervisorGrid& grid;
    Monitoring& monitoring;
  };

  /// Adds the programs' pools to the settings, from where `PoolTable` adopts them.
  explicit ElasticScaling(const Needs& needs);
  /// Stops and joins the client nodes.
  ~ElasticScaling();

  /// "elasticScalability", "elasticScalabilityFrom0", "dispatch_elasticScalability" and its answer,
  /// "requestScaleFrom0", "rollingUpgradeStart", "rollingUpgradeScale" and "rollingUpgradeStatus".
  void AddRoutes(MessageRouter& router);

  /// Starts the client nodes.
  void Start();
  /// Once in each supervision pass: selects a program that is missing, or sends it the load when that is due.
  void Supervise(double now);

  /// False in a deployment of numbered virtual machines, where only machine 0 runs the program.
  bool IsElasticScalabilityPerGroup() const;
  bool IsRollingUpgradeRunning() const { return upgrade_.IsRunning(); }
  /// Whether the normal program has a client node here.
  bool HasClient() const { return client_ != nullptr; }

  /// Somebody wants a node of a pool that nobody provides: has a machine of its group started, if the
  /// settings name one and the from-0 client exists.
  void RequestScaleFrom0(std::string_view pool);
  /// Tells the program whether the machine that it asked about may be stopped.
  void SendStopAnswer(bool okToStop);
  /// Keeps an error that the program published for its next status answer.
  void RecordProgramError(const std::string& text);

  /// Adds "scalability", "scalabilityFrom0" and "scalabilityStatus" for the clients that exist.
  void WriteStatus(JSON::JOStream& out) const;
  /// Adds "dorurOp", the last "-start" or "-stop", when there was one.
  void WriteLastCommand(JSON::JOStream& out) const;
  /// Adopts the "dorurOp" of `message` when it is newer than ours; true when it did.
  bool MergeLastCommand(const JSON::JIStream& message);

 private:
  void SuperviseProgram();
  /// The programs' vertices, here or on a linked hypervisor; null when there is none.
  const GraphNode* FindProgram() const;
  const GraphNode* FindFrom0Program() const;
  int32_t CountGroup() const;

  bool MayCommandFromWebSocket(const IncomingMessage& message, MessageRouter& router);
  void HandleCommand(const IncomingMessage& message);
  void HandleFrom0Command(const IncomingMessage& message);
  /// Tells every linked hypervisor of a "-start" or "-stop", which only `actor` is to carry out.
  void Relay(const JSON::JIStream& command, const HypervisorAddress& actor);
  void HandleRelayedCommand(const IncomingMessage& message);
  void HandleRelayedAnswer(const IncomingMessage& message);

  Needs parts_;
  /// Each is null without its section.
  std::unique_ptr<ClientToElasticScalabilityNode> client_;
  std::unique_ptr<ClientToElasticScalabilityNode> from0Client_;
  RollingUpgrade upgrade_;
  /// Those whose command another hypervisor is carrying out, oldest first.
  std::deque<Channel> relayRequesters_;
};

}  // namespace QZ
