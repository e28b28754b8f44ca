#pragma once

#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/engine/channel.h>
#include <qz/log/trace_context.h>

namespace QZ {

class Client;
class GraphNode;
class HypervisorGrid;
class MessageRouter;
class NodeGraph;
class PoolScheduler;
class PoolTable;
struct HypervisorCore;
struct IncomingMessage;

struct TenantNodeCounts {
  int32_t byTenant = 0;
  int32_t byTenantByUser = 0;
};

/// Lets one hypervisor of the grid at a time create a node that has an identifier or counts against a
/// tenant's limit. It asks all the others first; each answers at once unless it is creating a node itself or
/// asked earlier by a shared logical clock, and then answers when it is done. Compute thread only.
class ScaleExchange {
 public:
  struct Needs {
    HypervisorCore& core;
    NodeGraph& graph;
    PoolTable& pools;
    PoolScheduler& scheduler;
    HypervisorGrid& grid;
  };

  explicit ScaleExchange(const Needs& needs) : parts_(needs) {}

  /// "scale?", and the own messages "doScaling" and "resumeScaling".
  void AddRoutes(MessageRouter& router);

  void StartScaleRequest(std::string_view identifier, std::string_view pool, const JSON::JOStream& request,
                         const GraphNode& requester, const TraceContext& trace);
  TenantNodeCounts CountNodesByTenant(std::string_view user, std::string_view tenant) const;

 private:
  class ScaleResults;

  enum class State { kIdle, kRequesting, kScaling };

  /// A selection of ours.
  struct Selection {
    JSON::JOStream request;
    TraceContext trace;
  };

  /// Another hypervisor's "scale?".
  struct Question {
    JSON::JIStream json;
    Channel channel;
  };

  // Asking.
  void UpdateLamportClock(uint64_t received);
  void OnAllAnswered(Selection selection, bool granted, TenantNodeCounts elsewhere);
  void HandleDoScaling(const IncomingMessage& message);
  void CreateNode(GraphNode& requester, const IncomingMessage& message);
  void GiveIdentifier(GraphNode& node, std::string_view identifier);
  void FinishScaling();

  // Selections that find an exchange of ours under way.
  void Wait(Selection selection);
  void RetryOldest();
  void ResumeNext();
  void HandleResume(const IncomingMessage& message);

  // Answering.
  void HandleScale(const IncomingMessage& message);
  bool HoldsIdentifier(const JSON::JIStream& question) const;
  bool MayAnswerScaleNow(const Client& sender, uint64_t time) const;
  void Answer(const JSON::JIStream& question, const Channel& channel);

  Needs parts_;
  State state_ = State::kIdle;
  uint64_t clock_ = 0;
  uint64_t requestTime_ = 0;
  std::vector<Question> deferred_;
  std::deque<Selection> waiting_;
  bool retryTimerSet_ = false;
};

}  // namespace QZ
