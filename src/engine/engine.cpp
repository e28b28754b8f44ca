/*
 * Joins the input queue, the outputs, the timers and the peers of one engine and moves messages
 * between them. Received and posted messages pass through `Enqueue`, which takes out control
 * messages, into the input queue, and the dispatcher hands them to the owner; outgoing ones go to
 * the outputs, which are open while `Run` works. A request and its answer find each other by a
 * number from the pending answers. Sends and received frames check `stopped_`, posts do not, so
 * "stop" and "close" still arrive. Shutdown goes from `PostCloseOrStop` through `Stop` to the end
 * of `Run`.
 */
#include "engine/engine.h"

#include <utility>

#include <qz/core/clock.h>
#include <qz/core/json/jistream.h>
#include <qz/core/json/jostream.h>
#include <qz/system/task.h>

#include "engine/connector_composite.h"
#include "engine/control_filter.h"
#include "engine/delayed_messages.h"
#include "engine/dispatcher.h"
#include "engine/input_queue.h"
#include "engine/interruption_registry.h"
#include "engine/io_loop.h"
#include "engine/outputs.h"
#include "engine/pending_answers.h"
#include "engine/pre_queue.h"
#include "engine/reactor.h"
#include "engine/signal_state.h"
#include "engine/subscription_registry.h"
#include "engine/traffic_recorder.h"

namespace QZ {

std::shared_ptr<Engine> Engine::Create(EngineOptions options) {
  initSimulation();
  // The constructor is private, so `std::make_shared` cannot reach it. A `shared_ptr` must own the
  // engine, because `StartComputeThread` calls `shared_from_this`.
  return std::shared_ptr<Engine>(new Engine(std::move(options)));
}

// Members are built in the order of their declaration in the class: the reactor and the input
// queue must stay declared before the parts that receive a reference to them here.
Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      reactor_(std::make_shared<Reactor>()),
      connectors_(std::make_unique<ConnectorComposite>(*reactor_)),
      outputs_(std::make_unique<Outputs>(*reactor_, options_.holdHypervisorMessages)),
      input_(std::make_unique<InputQueue>()),
      preQueue_(std::make_unique<PreQueue>(*input_)),
      pendingAnswers_(std::make_unique<PendingAnswers>()),
      interruptions_(std::make_unique<InterruptionRegistry>()),
      subscriptions_(std::make_unique<SubscriptionRegistry>(options_.name)),
      delayedMessages_(std::make_unique<DelayedMessages>(*reactor_)),
      dispatcher_(std::make_unique<Dispatcher>(*this, *input_)),
      clients_(reactor_) {}

// Destroying a joinable `std::thread` terminates the process, and a thread cannot join itself,
// hence the detach.
Engine::~Engine() {
  clients_.CloseAll();
  // The thread holds a reference while it works, so it is either done or the one that runs this.
  if (computeThread_.joinable()) computeThread_.detach();
}

// Threads.

void Engine::StartComputeThread(EngineHandler* handler, const char* threadName) {
  // Cleared with a null handler too: from here on the creator counts as the engine thread only
  // while it has the dispatcher's turn.
  creatorMode_ = false;
  if (handler == nullptr) return;
  // The captured `self` keeps the engine alive until the loop returns. The handler is held by
  // plain pointer, so the owner must keep it alive that long.
  computeThread_ = std::thread([self = shared_from_this(), handler] { self->ComputeLoop(*handler); });
  hasComputeThread_ = true;
  setThreadName(computeThread_, threadName);
}

ResultCode Engine::Run(EngineHandler& handler, const WriteHook& writeHook) {
  // An empty hook is passed on as null. Otherwise the outputs get the address of the caller's
  // object, which is valid only during this call; they are closed before it returns.
  outputs_->Open(writeHook ? &writeHook : nullptr, recorder_.get());
  IoLoop loop(*this, handler);
  loop.RunUntilStopped();

  // The join covers the compute thread, `WaitUntilIdle` any other thread that is still pumping.
  // Only then is the rest written, so that what the last handler queued is included.
  if (computeThread_.joinable()) computeThread_.join();
  dispatcher_->WaitUntilIdle();
  loop.FinishWriting();

  // Closing the peers before `FinishWriting` would leave it no connections to write to.
  connectors_->Clear();
  clients_.CloseAll();
  outputs_->Close();
  reactor_->ForgetOutcome();
  interruptions_->Clear();
  subscriptions_->Clear();
  return kOk;
}

void Engine::MarkStopped() {
  // The flag is set before the wake-up; the other way round, the woken thread could still read
  // false and go back to waiting.
  stopped_ = true;
  reactor_->Wake();
}

void Engine::PostCloseOrStop() {
  MarkStopped();
  // From another thread this only posts "stop". Its handler runs with the turn and calls this
  // again, which then takes the path below.
  if (!IsEngineThread()) return PostText(R"({"_":"stop"})");
  // The pre-queue feeds the input queue, so releasing it first puts its messages ahead of "close".
  preQueue_->ReleaseAllPreQueued();
  PostText(R"({"_":"close"})");
}

void Engine::Stop(const std::function<void(const ChannelId&)>& onDisconnect) {
  MarkStopped();
  // Must precede `input_->Stop()`, as the released messages still have to enter the input queue.
  preQueue_->ReleaseAllPreQueued();
  pendingAnswers_->Clear();
  input_->Stop();
  if (onDisconnect) {
    for (const Client& client : clients_.GetAll()) {
      // Clearing the mark while testing it means that a second `Stop` does not report the same
      // peer again.
      if (client.SetConnectNotified(false)) onDisconnect({this, client.GetId(), client.GetChannelUid()});
    }
  }
  // A compute thread empties the queue itself before its loop ends. Without one, nobody is bound
  // to pump again.
  if (!hasComputeThread_) dispatcher_->DiscardInput();
}

bool Engine::IsEngineThread() const { return dispatcher_->HasTurn() || (creatorMode_ && IsCreatorThread()); }

// Differs from `IsEngineThread` after `StartComputeThread(nullptr, ...)`: outside a handler the
// creator then gets true here and false there.
bool Engine::IsComputeThread() const {
  return dispatcher_->HasTurn() || (!hasComputeThread_ && IsCreatorThread());
}

// Pumping and waiting.

void Engine::ComputeLoop(EngineHandler& handler) { dispatcher_->ComputeLoop(handler); }

CallbackResult Engine::DispatchOne(EngineHandler& handler) { return dispatcher_->DispatchOne(handler); }

ResultCode Engine::WaitAndDispatch(EngineHandler& handler, SignalerData& signal, ResultCode onSignal,
                                   std::int32_t timeoutMs) {
  // Fixed once at the start, so flushing and dispatching count against the timeout instead of
  // extending it.
  const SteadyClock::time_point deadline = deadlineAfter(timeoutMs);
  SignalState& state = SignalState::Of(signal);
  outputs_->FlushIfLight();
  // Without a compute thread the caller has to dispatch itself, since the signal may depend on a
  // message that is still queued.
  const bool signalled = hasComputeThread_ ? dispatcher_->AwaitSignal(state, deadline)
                                           : dispatcher_->DispatchUntil(handler, state, deadline);
  return signalled ? onSignal : kAborted;
}

// Gives a count, not a flag: 3 with three messages queued, 0 with none.
std::uint64_t Engine::HasInput() const { return input_->GetSize(); }

// Input.

void Engine::PushInput(const Client& sender, std::uint64_t header, Binary payload,
                       const TraceContext& trace) {
  // The trace travels beside the header, so the header's own trace mark is cleared. `stopped_` is
  // deliberately not tested: "close" is posted after it is set.
  QueuedMessage message{HeaderWord::ClearTrace(header), std::move(payload), trace};
  Enqueue(sender, {&message, 1}, nullptr);
}

void Engine::PushReceived(const Client& sender, std::span<QueuedMessage> messages, EngineHandler* handler) {
  if (!stopped_) Enqueue(sender, messages, handler);
}

// `queued` is the index of the first message not yet pushed. With five messages and a control
// message at index 2, messages 0 and 1 are pushed before the filter runs. If the filter returns
// true, `queued` becomes 2 and the message goes on with 3 and 4; if false, it becomes 3 and the
// message ends here.
void Engine::Enqueue(const Client& sender, std::span<QueuedMessage> messages, EngineHandler* handler) {
  TrafficRecorder* recorder = GetActiveRecorder();
  std::size_t queued = 0;
  for (std::size_t i = 0; i < messages.size(); ++i) {
    QueuedMessage& message = messages[i];
    if (recorder != nullptr && sender.IsNode() && HeaderWord::IsRegular(message.header)) {
      recorder->RecordReceived(sender, message.header, message.payload);
    }
    // The header decides what a payload is; text is handed out as one piece.
    if (const bool binary = HeaderWord::IsBinary(message.header); binary != message.payload.IsBinary()) {
      message.payload.SetText(!binary);
    }
    if (!isControlMessage(message.header)) continue;

    // What the filter posts must not overtake what came before.
    input_->Push(sender, messages.subspan(queued, i - queued));
    queued = handleControlMessage(*this, sender, message, handler) ? i : i + 1;
    // The filter may have stopped the engine. On the I/O thread the rest of the batch is then
    // dropped, as `PushReceived` would do; posted messages, which come with a null handler, are
    // still queued.
    if (handler != nullptr && stopped_) return;
  }
  input_->Push(sender, messages.subspan(queued));
  reactor_->Forewarn(Reactor::Sign::kInput);
}

void Engine::PostTextWithTrace(const Message& text, const TraceContext& trace) {
  PushInput(Client::CreateLocal(), HeaderWord::Make(false), text, trace);
}

ResultCode Engine::PushFrontInput(const Client& client, Results* results, const Binary& payload) {
  // Registering first yields the number that the answer header below carries, so the message is
  // matched to `results` like an answer to a real request.
  const auto number = pendingAnswers_->Add(makeRequestTarget(*this, client), results);
  if (!number) return kFail;
  QueuedMessage message{HeaderWord::Make(payload.IsBinary(), *number, HeaderType::kAnswer), payload};
  if (TrafficRecorder* recorder = GetActiveRecorder(); recorder != nullptr && client.IsNode()) {
    recorder->RecordReceived(client, message.header, payload);
  }
  if (!stopped_ && input_->PushFront(client, message)) return kOk;
  // Nothing will arrive under this number, so its entry must not stay behind.
  pendingAnswers_->Complete(*number);
  return kFail;
}

// Timers.

void Engine::PushDelayedMessage(const JSON::JOStream& message, double due, const TraceContext& trace) {
  PushDelayedMessageTo(kUnassignedClientId, message, due, trace);
}

void Engine::PushDelayedMessageTo(ClientId target, const JSON::JOStream& message, double due,
                                  const TraceContext& trace) {
  const Message text = message.ToMessage();
  JSON::JIStream object;
  // The finished text is parsed again to read its "_", so the name used for cancelling is the one
  // in the message itself.
  object.Parse(text);
  delayedMessages_->Schedule(object.ReadStringView("_"), target, {HeaderWord::Make(false), text, trace}, due);
}

void Engine::PushDelayedCommand(std::string_view name, double due, const TraceContext& trace) {
  PushDelayedMessage(JSON::JOStream().Add("_", name), due, trace);
}

void Engine::PushDelayedCommandTo(std::string_view name, ClientId target, double due,
                                  const TraceContext& trace) {
  JSON::JOStream message;
  // The target is used twice: written into the message for its handler, and passed on below as
  // part of the key for cancelling.
  writeClientId(message.Add("_", name), target);
  PushDelayedMessageTo(target, message, due, trace);
}

void Engine::CancelDelayedMessage(std::string_view name, ClientId target) {
  delayedMessages_->Cancel(name, target);
}

// Output.

ResultCode Engine::SendText(const Client& client, const Binary& payload, const TraceContext& trace) {
  return Send(client, HeaderWord::Make(payload.IsBinary()), payload, trace);
}

ResultCode Engine::Send(const Client& client, std::uint64_t header, const Binary& payload,
                        const TraceContext& trace) {
  if (stopped_ || client.IsClosing()) return kFail;
  // Must come before queueing: recording may change `header`, and the changed word is the one to
  // send. It is this method's own copy, so the caller's stays as it was.
  RecordSentIfMonitoring(client, header, payload);
  QueueOutgoing(client, header, payload, trace);
  return kOk;
}

void Engine::QueueOutgoing(const Client& client, std::uint64_t header, const Binary& payload,
                           const TraceContext& trace) {
  outputs_->Push(client, {HeaderWord::ClearTrace(header), payload, trace});
}

void Engine::QueueOutgoingFirst(const Client& client, std::uint64_t header, const Binary& payload,
                                const TraceContext& trace) {
  outputs_->PushFront(client, {HeaderWord::ClearTrace(header), payload, trace});
}

void Engine::ReleaseHeldMessages() { outputs_->Release(); }

ResultCode Engine::SendRequest(const std::shared_ptr<RequestTarget>& target, const Binary& payload,
                               Results* results, std::uint32_t& number, const TraceContext& trace) {
  // Registered before sending, because the answer may come in on another thread before `Send`
  // returns.
  const std::optional<std::uint32_t> taken = pendingAnswers_->Add(target, results);
  if (!taken) return kFail;
  const std::uint64_t header = HeaderWord::Make(payload.IsBinary(), *taken, HeaderType::kRequest);
  // On failure the registration is taken back and `number` is left untouched.
  if (stopped_ || !target->Send(header, payload, this, trace)) {
    pendingAnswers_->Complete(*taken);
    return kFail;
  }
  number = *taken;
  return kOk;
}

void Engine::CancelPendingAnswers(const Client& client) { pendingAnswers_->RemoveByClient(client); }

void Engine::ReleasePendingAnswers(const RequestTarget& target) { pendingAnswers_->RemoveByTarget(target); }

void Engine::AbandonRequests(const RequestTarget& target, std::span<const QueuedMessage> dropped) {
  for (const QueuedMessage& message : dropped) {
    // Only requests have an entry under their number; other dropped messages need no notice.
    if (HeaderWord::GetType(message.header) == HeaderType::kRequest)
      pendingAnswers_->Abandon(target, HeaderWord::GetNumber(message.header));
  }
}

ResultCode Engine::Emit(const Binary& topic, const Binary& payload, const TraceContext& trace) {
  if (stopped_) return kFail;
  return subscriptions_->Emit(topic,
                              [&](const Client& subscriber) { return SendText(subscriber, payload, trace); });
}

ResultCode Engine::EmitWith(Results& results, const Binary& topic, const Binary& payload,
                            const TraceContext& trace) {
  if (stopped_) return kFail;
  // Each subscriber gets a target and a request number of its own, all for the same `results`:
  // three subscribers mean up to three pending entries. The numbers are not handed to the caller.
  return subscriptions_->Emit(topic, [&](const Client& subscriber) {
    std::uint32_t number = 0;
    return SendRequest(makeRequestTarget(*this, subscriber), payload, &results, number, trace);
  });
}

// Peers.

void Engine::ForgetClient(const Client& client) {
  // Closed first, since `Send` refuses a closing client: nothing more is sent to it that way while
  // its entries are removed.
  client.Close();
  preQueue_->ReleasePreQueued(client);
  pendingAnswers_->RemoveByClient(client);
  subscriptions_->RemoveClient(client);
  interruptions_->ForgetSender(client);
}

void Engine::RemoveClient(const Client& client) {
  ForgetClient(client);
  clients_.Remove(client);
}

// Unlike `ForgetClient`, this neither closes the client nor ends its requests and subscriptions.
void Engine::DropClient(const Client& client) {
  clients_.Remove(client);
  interruptions_->ForgetSender(client);
  outputs_->Hold();
}

void Engine::AddConnector(std::shared_ptr<Connector> connector) { connectors_->Add(std::move(connector)); }

// Monitoring.

TrafficRecorder* Engine::GetRecorderIfActive() const {
  // Needs a recorder; `GetActiveRecorder` tests for null before calling.
  return recorder_->IsActive() ? recorder_.get() : nullptr;
}

bool Engine::RecordSentIfMonitoring(const Client& client, std::uint64_t& header,
                                    const Binary& payload) const {
  TrafficRecorder* recorder = GetActiveRecorder();
  if (recorder == nullptr) return false;
  // Other messages are skipped, yet the result is still true: it says that monitoring is on, not
  // that this message was recorded.
  if (client.IsNode() && HeaderWord::IsRegular(header)) recorder->RecordSent(client, header, payload);
  return true;
}

}  // namespace QZ
