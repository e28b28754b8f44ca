#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <qz/auth/channel_infos.h>
#include <qz/core/binary.h>
#include <qz/core/export.h>
#include <qz/core/message.h>
#include <qz/core/node_uid.h>
#include <qz/core/result_code.h>
#include <qz/core/string_view.h>
#include <qz/core/unicode_string.h>
#include <qz/engine/channel.h>
#include <qz/engine/channel_id.h>
#include <qz/engine/send_options.h>
#include <qz/node/node_id.h>
#include <qz/node/node_pool.h>
#include <qz/node/node_settings.h>
#include <qz/node/select_options.h>

namespace QZ {

class ExecuteOptions;
class NodeImpl;

/// A hypervisor has announced that it will stop.
struct StoppingInfos {
  std::uint32_t delayedTimeout = 0;  ///< The seconds that it grants until then.
};

/// A process has outgrown its pool's soft memory limit. Sizes are in MB.
struct MessageSoftMemoryLimitReached {
  std::int32_t pid = 0;
  std::uint64_t mem = 0;
  std::uint64_t limit = 0;
};

/// A named endpoint of the message system. Derive from it, override the handlers that you need, and give it
/// to a `NodesLauncher`:
///
///     struct Echo : QZ::Node {
///       Echo() : Node("echo") {}
///       QZ::ResultCode OnText(const QZ::StringView& text, QZ::Channel& channel) override {
///         return channel.AnswerText(text);
///       }
///     };
///
///     QZ::NodesLauncher launcher{QZ::Context()};
///     if (launcher.Launch(*new Echo)) launcher.WaitAll();
///
/// **Threads.** Handlers run on the node's own compute thread, one at a time and in order of arrival; they
/// must not throw. Every other member may be called from any thread. The calls that wait for answers are
/// refused with `kFail` inside a handler, because its thread is the one that would deliver them.
///
/// **Order.** What one thread sends to one peer arrives in that order, or not at all if the connection ends.
class QZ_API Node {
 public:
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // ---- Handlers

  /// A message or request from a peer, or an answer to one of this node's waiting or interruptible sends.
  /// `channel` answers it; a request ends when the last copy of its channel goes. `bytes` may be kept, while
  /// `text` is valid only during the call. The result is recorded for monitoring and never sent.
  virtual ResultCode OnBinary(const Binary& bytes, Channel& channel);
  /// Override either form: the library calls the second, which by default copies the text for the first.
  virtual ResultCode OnText(const ZRTUnicodeString& text, Channel& channel);
  virtual ResultCode OnText(const StringView& text, Channel& channel);

  /// The hypervisor has accepted the node. Called once; without a hypervisor, on the launching thread.
  virtual void OnHypervisorConnect();
  /// The node has stopped, for whatever reason. Called once; no message is delivered afterwards.
  virtual void OnHypervisorDisconnect();
  /// The hypervisor will stop soon. By default the node stops at once.
  virtual void OnHypervisorStopping(const StoppingInfos& infos);

  /// A peer has connected to use this node; called before its first message. For a WebSocket peer that had to
  /// authenticate, any failure but `kNotImplemented` refuses the connection.
  virtual ResultCode OnNodeConnect(const ChannelId& peer, const ChannelInfos& identity);
  /// Follows each `OnNodeConnect` once: the peer has left, or this node stops.
  virtual void OnNodeDisconnect(const ChannelId& peer);
  /// The peer's hypervisor will stop soon.
  virtual void OnNodeStopping(const ChannelId& peer, const StoppingInfos& infos);
  /// Whether a peer may subscribe to `topic`; by default all may.
  virtual bool OnSubscribe(const StringView& topic);
  virtual void OnSoftMemoryLimitReached(const MessageSoftMemoryLimitReached& report);

  // ---- Finding peers

  /// Gives this node's handle on a pool; nothing is sent yet. `kFail` on a stopped node, and for a name that
  /// is empty or begins with "qz.".
  ResultCode Connect(StringView poolName, NodePool& pool);
  /// Selects this very node, so that it can send to itself.
  ResultCode SelectMyself(NodeId& id, const SelectOptions& options = {});
  ResultCode SelectMyself(NodeId& id, const ChannelInfos& onBehalfOf);
  /// A connected id for a peer that a handler was told of, with the status callback that `id` had. `kFail`,
  /// leaving `id` as it was, when that peer has left. Each call gives a new id, which closes alone; asking
  /// for one per message costs no room once the ids are gone.
  ResultCode GetNodeId(const ChannelId& peer, NodeId& id);
  /// `NodeUid::undefined` when the peer is unknown.
  NodeUid GetPeerUid(const ChannelId& peer) const;

  // ---- Sending
  // Sends queue the message without copying its bytes; a pending id keeps it until it connects. They give
  // `kFail` when the id is closed or another node's, and `kInvalidArgument` for an option that doesn't apply.

  /// Returns at once, so `options` must have no time-out. With an interruption, see
  /// `SendBinaryWithInterrupt`.
  ResultCode SendBinary(const NodeId& target, const Binary& bytes, const SendOptions& options = {});
  ResultCode SendText(const NodeId& target, const Message& text, const SendOptions& options = {});

  /// Sends a request and waits until it is over; its answers have been through this node's handlers by then.
  /// `kOk` does not promise an answer: a request is also over when the peer or this node goes away. A request
  /// that waited in a pending id and was dropped with it, because the selection failed, timed out or was
  /// closed or this node stopped, never reached anybody: the result is then `kFail`, as for one that could
  /// not be sent. After the time-out the result is `kAborted`, and late answers are still delivered. Takes no
  /// interruption.
  ResultCode SendBinaryAndWait(const NodeId& target, const Binary& bytes, const SendOptions& options = {});
  ResultCode SendTextAndWait(const NodeId& target, const Message& text, const SendOptions& options = {});
  ResultCode SendBinaryAndWaitWithTimeout(const NodeId& target, const Binary& bytes, int milliseconds);
  ResultCode SendTextAndWaitWithTimeout(const NodeId& target, const Message& text, int milliseconds);

  /// Sends a request without waiting; its answers reach this node's handlers. `interruption`, which serves
  /// one request only, asks the peer to give it up.
  ResultCode SendBinaryWithInterrupt(const NodeId& target, const Binary& bytes, Interruption& interruption);
  ResultCode SendTextWithInterrupt(const NodeId& target, const Message& text, Interruption& interruption);

  /// Leaves a message with the peer, which handles it when the connection ends, even if this process crashes.
  ResultCode SendBinaryOnDisconnection(const NodeId& target, const Binary& bytes,
                                       const SendOptions& options = {});
  ResultCode SendTextOnDisconnection(const NodeId& target, const Message& text,
                                     const SendOptions& options = {});

  // ---- Topics

  /// Asks `publisher` for what it emits on `topic`, until the connection ends. A refusal is not reported.
  ResultCode Subscribe(const NodeId& publisher, const Message& topic,
                       const TraceContext& trace = TraceContext::none);
  ResultCode Unsubscribe(const NodeId& publisher, const Message& topic,
                         const TraceContext& trace = TraceContext::none);

  /// Sends to every subscriber of `topic`; `kNothingDone` when there is none.
  ResultCode EmitBinary(const Message& topic, const Binary& bytes, const EmitOptions& options = {});
  ResultCode EmitText(const Message& topic, const Message& text, const EmitOptions& options = {});
  /// The same as requests, waiting without limit until all are over.
  ResultCode EmitBinaryAndWait(const Message& topic, const Binary& bytes, const EmitOptions& options = {});
  ResultCode EmitTextAndWait(const Message& topic, const Message& text, const EmitOptions& options = {});

  // ---- Asking the hypervisor. Each call waits for up to 10 s, and gives 0 or false without an answer.

  /// The size of the grid; -1 inside a handler.
  int GetNbHypervisors();
  /// Whether the pool is served elsewhere, and then at which `url`.
  bool IsPoolDistant(StringView poolName, std::string& url);
  /// Whether a selection with these options could be served.
  bool IsPoolProvisionable(StringView poolName, const SelectOptions& options);
  bool IsPoolSelectable(StringView poolName);

  // ---- Running programs

  /// Starts a child process, without a shell, that finds this node's hypervisor through its environment.
  /// `kFail`, with a published error, when it cannot be started; `kFail` too unless the node is running.
  ResultCode Execute(StringView commandLine);
  ResultCode Execute(StringView commandLine, const ExecuteOptions& options);
  /// The same, returning when the program has ended. Its exit code goes where `options` says.
  ResultCode ExecuteAndWait(StringView commandLine);
  ResultCode ExecuteAndWait(StringView commandLine, const ExecuteOptions& options);

  // ---- The node itself

  /// Starts stopping and returns at once: sends are refused from now on, what was already queued still
  /// leaves, and every wait ends. `kNothingDone` when the node had stopped already.
  ResultCode Stop();
  bool IsStopped() const;

  NodeUid GetUid() const;
  /// The node's name.
  ZRTUnicodeString GetPoolName() const;
  ZRTUnicodeString GetIdentifier() const;
  /// Whether the caller is the thread that runs the handlers (before the launch, the constructing thread).
  bool IsComputeThread() const;
  /// Whether the waiting calls would be refused here and now.
  bool IsInsideCompute() const;

 protected:
  /// `name` is also the node's pool. A node whose name is empty or begins with "qz." is stopped from the
  /// outset, and cannot be launched.
  explicit Node(StringView name, const NodeSettings& settings = {});
  /// For the library's own nodes: takes over `impl`, which was made with `new`.
  explicit Node(NodeImpl& impl);
  /// The launcher destroys its nodes once their threads have ended.
  virtual ~Node();

 private:
  friend class NodeImpl;

  std::unique_ptr<NodeImpl> impl_;
};

}  // namespace QZ
