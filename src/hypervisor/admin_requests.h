#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <qz/engine/channel.h>

namespace QZ {

class ElasticScaling;
class GridCoordinator;
class HypervisorGrid;
class LoadMeter;
class MessageRouter;
class Monitoring;
class NodeGraph;
class PoolScheduler;
class ProcessSupervisor;
class WebSocketPort;
struct HypervisorCore;
struct IncomingMessage;

/// Answers the tools that administer a hypervisor or ask about it.
class AdminRequests {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    HypervisorGrid& grid;
    GridCoordinator& coordinator;
    PoolScheduler& scheduler;
    ProcessSupervisor& processes;
    LoadMeter& load;
    WebSocketPort& webSocketPort;
    ElasticScaling& elasticScaling;
    Monitoring& monitoring;
  };

  explicit AdminRequests(const Needs& needs) : parts_(needs) {}

  void AddRoutes(MessageRouter& router);

  /// What "restart" answers.
  void SetPresetName(std::string name) { presetName_ = std::move(name); }
  /// When the service secret was last supplied, in microseconds; 0 when never.
  uint64_t GetLastSecretTime() const { return lastSecretTime_; }

 private:
  void Execute(const IncomingMessage& message);
  void AnswerGraph(const IncomingMessage& message);
  void ListenOnWebSocket(const IncomingMessage& message);
  void AnswerSettings(const IncomingMessage& message);
  void Restart(const IncomingMessage& message);
  void StoreProbes(const IncomingMessage& message);
  void StoreSecret(const IncomingMessage& message);
  void AddMonitoringUsers(const IncomingMessage& message);
  void RemoveMonitoringUsers(const IncomingMessage& message);

  void AnswerPrivateIP(const IncomingMessage& message);
  void AnswerSecret(const IncomingMessage& message);
  void ResolveHypervisor(const IncomingMessage& message);

  void AnswerHypervisorCount(const IncomingMessage& message);
  void AnswerRevision(const IncomingMessage& message);
  void PublishError(const IncomingMessage& message);
  void RecordError(const IncomingMessage& message);
  void AnswerLoad(const IncomingMessage& message);
  void AnswerUsage(const IncomingMessage& message);
  void CountUsage(const IncomingMessage& message);

  Needs parts_;
  std::string presetName_;
  /// The one "restart" that waits for a link to finish.
  std::optional<Channel> restartChannel_;
  uint64_t lastSecretTime_ = 0;
};

}  // namespace QZ
