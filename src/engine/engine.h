#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>

#include <qz/core/message.h>
#include <qz/core/node_uid.h>
#include <qz/core/result_code.h>
#include <qz/engine/callback_result.h>
#include <qz/engine/channel_id.h>
#include <qz/log/trace_context.h>

#include "engine/client.h"
#include "engine/client_set.h"
#include "engine/engine_handler.h"
#include "engine/request_target.h"
#include "engine/write_hook.h"

namespace QZ {

class Connector;
class ConnectorComposite;
class DelayedMessages;
class Dispatcher;
class InputQueue;
class InterruptionRegistry;
class Outputs;
class PendingAnswers;
class PreQueue;
class Reactor;
class SignalerData;
class SubscriptionRegistry;
class TrafficRecorder;
struct QueuedMessage;
struct WebSocketOptions;

struct EngineOptions {
  /// The owner's name, for the log.
  std::string name;
  /// Messages for the hypervisor wait until `ReleaseHeldMessages`.
  bool holdHypervisorMessages = false;
  /// Whether peers may name themselves ("setPool") and announce that they are stopping. They may with a
  /// node; a hypervisor discards both.
  bool acceptsNodeControl = true;
};

/// The message engine behind a node or a hypervisor. Its I/O thread (`Run`) accepts peers, reads, writes and
/// fires timers; its compute thread, or whichever thread pumps, hands the messages to the owner one at a
/// time. Unless said otherwise, every operation may be called from any thread and does not block.
///
/// The owner calls `StartComputeThread`, then `Run` on a thread of its choice. To end, it calls
/// `PostCloseOrStop` and handles the resulting "stop" (by calling it again) and "close" (by calling `Stop`);
/// `Run` then returns. It calls `Stop` at the latest before it lets go of the engine, which channels and
/// results may keep alive for longer: a stopped engine never touches its handler once `Run` has returned.
class Engine : public std::enable_shared_from_this<Engine> {
 public:
  static std::shared_ptr<Engine> Create(EngineOptions options);
  ~Engine();

  const NodeUid& GetUid() const { return uid_; }
  const EngineOptions& GetOptions() const { return options_; }

  // Threads.

  /// With a null handler no thread starts and the owner pumps. At most once, before `Run`.
  void StartComputeThread(EngineHandler* handler, const char* threadName);
  /// The I/O loop. Once the engine is stopped it waits for dispatching to end, writes what is still queued
  /// (for 5 s at most) and closes every peer.
  ResultCode Run(EngineHandler& handler, const WriteHook& writeHook = {});

  /// Marks the engine stopped and posts "close" when called on the engine thread, otherwise "stop".
  void PostCloseOrStop();
  /// Marks the engine stopped, ends every pending request and closes the input queue. A compute thread
  /// still handles what is queued; without one it is discarded. `onDisconnect` is then called for each peer
  /// whose connection the user was told of.
  void Stop(const std::function<void(const ChannelId&)>& onDisconnect = {});
  /// A stopped engine refuses sends and incoming frames, but not posts.
  bool IsStopped() const { return stopped_; }
  /// The engine's own hypervisor has ordered a stop. What a peer says of its own stop concerns its connection
  /// alone (`Client::HasAnnouncedStop`), never this.
  bool IsStopRequested() const { return stopRequested_; }
  void RequestStop() { stopRequested_ = true; }

  /// Whether the caller is dispatching, or is the constructing thread before `StartComputeThread`.
  bool IsEngineThread() const;
  /// Whether the caller is dispatching, or is the constructing thread of an engine without compute thread.
  bool IsComputeThread() const;
  bool IsCreatorThread() const { return std::this_thread::get_id() == creator_; }

  // Pumping and waiting.

  /// Dispatches on the calling thread until `Stop`. Does nothing inside a handler.
  void ComputeLoop(EngineHandler& handler);
  /// Dispatches one queued message, unless a handler is running.
  CallbackResult DispatchOne(EngineHandler& handler);
  /// Blocks until `signal` fires (`onSignal`) or the time is up (`kAborted`; negative: never). Without a
  /// compute thread it dispatches meanwhile.
  ResultCode WaitAndDispatch(EngineHandler& handler, SignalerData& signal, ResultCode onSignal,
                             std::int32_t timeoutMs);
  /// The number of queued input messages.
  std::uint64_t HasInput() const;

  // Input.

  /// Enters a message as if `sender` had sent it.
  void PushInput(const Client& sender, std::uint64_t header, Binary payload,
                 const TraceContext& trace = TraceContext::none);
  /// The same for what a transport received, which is dropped once the engine is stopped. Moves from
  /// `messages`. `handler` is given on the I/O thread only.
  void PushReceived(const Client& sender, std::span<QueuedMessage> messages, EngineHandler* handler);
  /// A text from the local client to the owner.
  void PostText(const Message& text) { PostTextWithTrace(text, TraceContext::none); }
  void PostTextWithTrace(const Message& text, const TraceContext& trace);
  /// Puts an answer from `client` for `results` at the front of the input.
  ResultCode PushFrontInput(const Client& client, Results* results, const Binary& payload);

  // Timers: posts that are made once `getCurrentTime()` has passed `due`, in the order of their due times.
  // The message's "_" and `target` (`kUnassignedClientId` where none is given) only serve to cancel them.

  void PushDelayedMessage(const JSON::JOStream& message, double due,
                          const TraceContext& trace = TraceContext::none);
  void PushDelayedMessageTo(ClientId target, const JSON::JOStream& message, double due,
                            const TraceContext& trace = TraceContext::none);
  /// The message {"_": name}.
  void PushDelayedCommand(std::string_view name, double due, const TraceContext& trace = TraceContext::none);
  /// The message {"_": name} with the address of `target`.
  void PushDelayedCommandTo(std::string_view name, ClientId target, double due,
                            const TraceContext& trace = TraceContext::none);
  void CancelDelayedMessage(std::string_view name, ClientId target = kUnassignedClientId);

  // Output. Messages leave in the order queued, across all peers, except behind a peer that is blocked.

  /// A plain message, text or binary as the payload is marked. `kFail` when the engine is stopped or the
  /// client is closing.
  ResultCode SendText(const Client& client, const Binary& payload,
                      const TraceContext& trace = TraceContext::none);
  /// The same with any header word.
  ResultCode Send(const Client& client, std::uint64_t header, const Binary& payload,
                  const TraceContext& trace);
  /// Queues a message with any header word, unchecked and unrecorded. Calls nothing back, so the caller may
  /// hold locks.
  void QueueOutgoing(const Client& client, std::uint64_t header, const Binary& payload,
                     const TraceContext& trace = TraceContext::none);
  /// The same ahead of everything queued or held.
  void QueueOutgoingFirst(const Client& client, std::uint64_t header, const Binary& payload,
                          const TraceContext& trace = TraceContext::none);
  /// Lets the messages held for the hypervisor follow those queued, and stops holding.
  void ReleaseHeldMessages();

  /// Registers `results` under a new request number, stored in `number`, and sends the request. Normally
  /// reached through `AnswerHolder`.
  ResultCode SendRequest(const std::shared_ptr<RequestTarget>& target, const Binary& payload,
                         Results* results, std::uint32_t& number, const TraceContext& trace);
  /// Ends the requests that wait on a peer, or on a target.
  void CancelPendingAnswers(const Client& client);
  void ReleasePendingAnswers(const RequestTarget& target);
  /// Ends the requests among `dropped`, which waited in `target` and will never leave, telling each
  /// `Results` that its request was not delivered.
  void AbandonRequests(const RequestTarget& target, std::span<const QueuedMessage> dropped);

  /// Sends `payload` to the subscribers of `topic`, as plain messages or as requests for `results`.
  /// `kNothingDone` without subscribers, `kFail` when stopped.
  ResultCode Emit(const Binary& topic, const Binary& payload, const TraceContext& trace = TraceContext::none);
  ResultCode EmitWith(Results& results, const Binary& topic, const Binary& payload,
                      const TraceContext& trace = TraceContext::none);

  // Peers.

  ClientSet& GetClients() { return clients_; }
  /// An empty record when there is none.
  Client FindClient(ClientId id) const { return clients_.Find(id); }
  Client FindClientByChannelUid(const ChannelUid& uid) const { return clients_.FindByChannelUid(uid); }
  /// Closes the client, delivers its on-disconnection messages, and ends its requests and subscriptions.
  void ForgetClient(const Client& client);
  /// `ForgetClient`, and takes it out of the client set.
  void RemoveClient(const Client& client);
  /// Takes the hypervisor's client out of the set and holds messages for the hypervisor again. The
  /// connection ends with the record's last handle.
  void DropClient(const Client& client);

  /// Accepts connections through `connector` until `Run` ends.
  void AddConnector(std::shared_ptr<Connector> connector);

  // Outgoing connections. These block. They add the peer to the client set, or give an empty record or false.

  /// Connects to `peer`, which may be this engine or null, and sees us there as a client with `idAtPeer`.
  Client ConnectInProcess(ClientId id, Engine* peer, ClientId idAtPeer);
  /// Gives up after a minute, or when the engine stops or is asked to.
  Client ConnectShm(ClientId id, std::uint32_t rendezvousSeed);
  Client AddClient(ClientId id, const std::string& host, int port, bool secure);
  /// `peerAddress` is what `Client::GetPeerAddress` will give.
  Client ConnectWebSocket(ClientId id, const std::string& url, const WebSocketOptions& options,
                          std::string_view peerAddress = {});
  /// These two give an existing record its transport.
  bool ConnectSocketUrl(const Client& client, const std::string& url);
  bool ConnectWebSocketFor(const Client& client, const std::string& url, const WebSocketOptions& options);
  /// Whether a WebSocket can be opened to `url` within 25 tries; `report` tells the operator.
  static bool PingReverseProxy(const std::string& url, std::string& report);

  // Monitoring.

  /// Before any thread uses the engine. The recorder must not keep a stopped engine alive.
  void SetRecorder(std::shared_ptr<TrafficRecorder> recorder) { recorder_ = std::move(recorder); }
  /// The recorder, if there is one and it is active.
  TrafficRecorder* GetActiveRecorder() const { return recorder_ ? GetRecorderIfActive() : nullptr; }
  bool IsMonitoring() const { return GetActiveRecorder() != nullptr; }
  /// Records a message that is about to be queued, which may change `header`. False when not monitoring.
  bool RecordSentIfMonitoring(const Client& client, std::uint64_t& header, const Binary& payload) const;

  // The parts, for one another.

  InputQueue& GetInput() { return *input_; }
  Outputs& GetOutputs() { return *outputs_; }
  PreQueue& GetPreQueue() { return *preQueue_; }
  PendingAnswers& GetPendingAnswers() { return *pendingAnswers_; }
  InterruptionRegistry& GetInterruptionRegistry() { return *interruptions_; }
  SubscriptionRegistry& GetSubscriptions() { return *subscriptions_; }
  DelayedMessages& GetDelayedMessages() { return *delayedMessages_; }
  ConnectorComposite& GetConnectors() { return *connectors_; }
  Reactor& GetReactor() { return *reactor_; }
  const Client& GetLocalClient() const { return localClient_; }

 private:
  explicit Engine(EngineOptions options);

  void MarkStopped();
  void Enqueue(const Client& sender, std::span<QueuedMessage> messages, EngineHandler* handler);
  TrafficRecorder* GetRecorderIfActive() const;

  const EngineOptions options_;
  const NodeUid uid_;
  const Client localClient_ = Client::CreateLocal();
  const std::thread::id creator_ = std::this_thread::get_id();
  std::shared_ptr<TrafficRecorder> recorder_;

  std::atomic<bool> stopped_ = false;
  std::atomic<bool> stopRequested_ = false;
  std::atomic<bool> creatorMode_ = true;
  std::atomic<bool> hasComputeThread_ = false;

  const std::shared_ptr<Reactor> reactor_;
  const std::unique_ptr<ConnectorComposite> connectors_;
  const std::unique_ptr<Outputs> outputs_;
  const std::unique_ptr<InputQueue> input_;
  const std::unique_ptr<PreQueue> preQueue_;
  const std::unique_ptr<PendingAnswers> pendingAnswers_;
  const std::unique_ptr<InterruptionRegistry> interruptions_;
  const std::unique_ptr<SubscriptionRegistry> subscriptions_;
  const std::unique_ptr<DelayedMessages> delayedMessages_;
  const std::unique_ptr<Dispatcher> dispatcher_;
  ClientSet clients_;
  std::thread computeThread_;
};

}  // namespace QZ
