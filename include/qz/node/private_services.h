#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/message.h>
#include <qz/core/result_code.h>
#include <qz/core/string_view.h>
#include <qz/engine/channel.h>
#include <qz/engine/send_options.h>
#include <qz/log/trace_context.h>
#include <qz/node/connection_type.h>
#include <qz/node/context.h>
#include <qz/node/node_id.h>

namespace QZ {

class Client;
class Node;

/// Entry points for the library's own components, language bindings and tools. All are thread-safe.
class QZ_API PrivateServices {
 public:
  /// Receives each answer on the node's compute thread.
  using AnswerCallback = std::function<ResultCode(const Message& answer, Channel& channel)>;
  /// Called on a node's I/O thread with each message written, and the size in which it was sent.
  using BinarySentObserver = std::function<void(const Binary& bytes, std::uint64_t sentSize)>;
  /// Fetches `url` into `response`, and returns a status that is only ever reported.
  using HttpGetter = std::function<int(const std::string& url, std::string& response, int timeoutMs)>;

  PrivateServices() = delete;

  // ---- Nodes that talk without a hypervisor

  static std::unique_ptr<Context> CreateNoHypervisorContext();
  /// The URL of one of a launched node's endpoints; empty when it does not listen that way.
  static std::string GetUrl(const Node& node, ConnectionType type);
  /// Connects to the node at `url`, and returns at once with `id` pending, as `NodePool::Select` does.
  /// `kInvalidArgument` when that is no URL. An in-process URL finds only nodes of the same context.
  static ResultCode ConnectNode(Node& node, StringView url, NodeId& id);

  // ---- Requests whose answers go to a function

  /// Returns at once, so `options` must have no time-out.
  static ResultCode Call(Node& node, const NodeId& target, const Binary& request, AnswerCallback onAnswer,
                         const SendOptions& options = {});
  /// Waits as `Node::SendBinaryAndWait` does. After a time-out `onAnswer` is still called for late answers.
  static ResultCode CallAndWait(Node& node, const NodeId& target, const Binary& request,
                                AnswerCallback onAnswer, const SendOptions& options = {});

  // ---- Timers

  /// Runs `callback` once on the compute thread, unless the node stops first. Returns its id, never 0.
  static std::uint64_t PushDelayedCallback(Node& node, std::function<void()> callback, double delayInSeconds);
  /// Does nothing when the callback has begun to run.
  static void ClearDelayedCallback(Node& node, std::uint64_t id);

  // ---- Statistics, monitoring and errors

  /// Counts one use of a named feature at the hypervisor, or only makes the name known.
  static void AddUsage(Node& node, StringView usage);
  static void DeclareUsage(Node& node, StringView usage);
  static bool IsUsageEnabled(Node& node);
  /// Records an event among the node's traffic, while that is being monitored.
  static void Monitor(Node& node, StringView event, ResultCode result);
  static bool IsMonitorEnabled(Node& node);
  /// Reports to the context's error callback and, through a node, to its hypervisor too.
  static void PublishError(Node& node, StringView message, StringView category);
  static void PublishError(const Context& context, StringView message, StringView category);

  // ---- Looking inside

  /// Calls `visitor` with each of the node's connections until it returns true.
  static void VisitClients(Node& node, const std::function<bool(const Client&)>& visitor);
  static std::shared_ptr<ContextImpl> GetContextImpl(const Context& context);
  /// The launched processes that the context still watches.
  static std::size_t GetNumProcesses(const Context& context);
  /// Applies to the nodes launched from now on.
  static void OnBinarySent(const Context& context, BinarySentObserver observer);
  /// Replaces the way in which CAS tickets are validated. The getter may be called from several threads at
  /// once, none of which serves peers.
  static void SetHttpClient(const Context& context, HttpGetter getter);
  /// Like `NodeId::OnStatusChange`, but also on an id that is in use.
  static ResultCode OnStatusChangeForEcmascript(NodeId& id, NodeId::StatusCallback callback);

  // ---- Values

  static Binary CreateSlicedBinary(std::vector<Binary> pieces);
  static std::uint64_t GetReceptionSize(const Binary& bytes);
  static TraceContext CreateTraceContext(const TraceId& id, bool verbose);
  static const char* GetData(const TraceContext& trace);
  static bool GetVerboseMode(const TraceContext& trace);

  // ---- The log of the process

  static void DisableLogger();
  /// From now on events go to the logger node of that context's hypervisor, or to the one at `url`.
  static void SetLoggerContext(const std::shared_ptr<ContextImpl>& context);
  static void SetLoggerUrl(const std::string& url);
};

}  // namespace QZ
