#include "engine/dispatcher.h"

#include <algorithm>
#include <utility>

#include "core/message_memory.h"
#include "engine/answer_holder.h"
#include "engine/channel_impl.h"
#include "engine/engine.h"
#include "engine/outputs.h"
#include "engine/pending_answers.h"
#include "engine/pre_queue.h"
#include "engine/reactor.h"
#include "engine/signal_state.h"
#include "engine/subscription_registry.h"
#include "engine/traffic_recorder.h"
#include "platform/process.h"

namespace QZ {
namespace {

/// After this long without input, the memory of the last burst is given back.
constexpr std::int32_t kTrimAfterMs = 500;
/// An idle compute thread looks at its input at least this often, as the I/O thread looks at its peers: a
/// wake-up that passes through bells, the reactor and several threads must never cost a message for good.
constexpr std::int32_t kLongestIdleWaitMs = 1000;

/// Whether the process keeps memory that a pause in this engine's input should give back.
bool hasSpareMessageMemory() { return keptMessageMemory() > 0; }
/// How often a pumping wait asks for the turn while another thread has it.
constexpr std::int32_t kTurnRetryMs = 1;

}  // namespace

/// The right to take from the input queue. A thread that has it already does not get it again, so handlers
/// are never entered from inside a handler.
class Dispatcher::Turn {
 public:
  enum class Mode { kIfFree, kWait };

  Turn(Dispatcher& dispatcher, Mode mode) : dispatcher_(dispatcher) {
    if (dispatcher_.HasTurn()) return;
    const auto isFree = [this] { return dispatcher_.turn_ == std::thread::id(); };
    std::unique_lock lock(dispatcher_.mutex_);
    if (mode == Mode::kWait) dispatcher_.turnFreed_.wait(lock, isFree);
    taken_ = isFree();
    if (taken_) dispatcher_.turn_ = std::this_thread::get_id();
  }
  Turn(const Turn&) = delete;
  Turn& operator=(const Turn&) = delete;

  ~Turn() {
    if (!taken_) return;
    std::unique_lock lock(dispatcher_.mutex_);
    if (dispatcher_.discarding_) {
      lock.unlock();
      while (dispatcher_.input_.TryPop()) continue;
      lock.lock();
    }
    dispatcher_.turn_ = std::thread::id();
    dispatcher_.turnFreed_.notify_all();
  }

  explicit operator bool() const { return taken_; }

 private:
  Dispatcher& dispatcher_;
  bool taken_ = false;
};

/// For a thread that waits for the signal of an answer that the compute thread dispatches: the answer may
/// still come while the compute thread has input or is dispatching.
class Dispatcher::SignalForewarning final : public ReactorForewarning {
 public:
  explicit SignalForewarning(Dispatcher& dispatcher)
      : ReactorForewarning(dispatcher.engine_.GetReactor()), dispatcher_(dispatcher) {}

 private:
  // In this order: the compute thread stops being idle before it takes the input.
  bool IsWorkLeft() const override { return dispatcher_.input_.HasMessages() || !dispatcher_.computeIdle_; }

  const Dispatcher& dispatcher_;
};

/// For a thread that spins for what the I/O thread would hand over: it reads the rings of the polled peers
/// itself, which spares a hand-over between threads. Keeps the peers of the last spin until it rests.
class Dispatcher::RingReading final : public SpinChore {
 public:
  explicit RingReading(Engine& engine) : engine_(engine), reactor_(engine.GetReactor()) {}
  RingReading(const RingReading&) = delete;
  RingReading& operator=(const RingReading&) = delete;
  ~RingReading() { Rest(); }

  void Do() override {
    if (const std::uint64_t generation = reactor_.GetPolledGeneration(); generation != generation_) {
      if (generation_ == 0) reactor_.BeginReadingAside();
      peers_ = reactor_.SharePolledPeers();
      generation_ = generation;
    }
    for (const Reactor::Peer& peer : *peers_) {
      if (!peer.client.IsClosing()) peer.transport->ReceiveAside(engine_, peer.client, received_);
    }
  }

  void Rest() override {
    if (generation_ == 0) return;
    reactor_.EndReadingAside();
    peers_.reset();
    generation_ = 0;
    received_.shrink_to_fit();
  }

 private:
  Engine& engine_;
  Reactor& reactor_;
  std::shared_ptr<const std::vector<Reactor::Peer>> peers_;
  std::uint64_t generation_ = 0;
  std::vector<QueuedMessage> received_;
};

void Dispatcher::ComputeLoop(EngineHandler& handler) {
  const Turn turn(*this, Turn::Mode::kWait);
  if (!turn) return;
  const auto hasNews = [this] { return input_.HasMessages() || input_.IsStopped(); };
  SpinPolicy policy;
  RingReading rings(engine_);
  // Since the memory that the handlers freed was last given back.
  bool dispatched = false;
  while (true) {
    const bool lastPass = input_.IsStopped();
    {
      const Outputs::FlushScope flush(engine_.GetOutputs(), Outputs::FlushScope::Kind::kAfterHandlers);
      for (Channel channel; Step(handler, channel);) dispatched = true;
    }
    if (lastPass) return;

    const bool spare = dispatched || input_.HasSpareMemory() || hasSpareMessageMemory();
    const auto deadline = deadlineAfter(spare ? kTrimAfterMs : kLongestIdleWaitMs);
    ReactorForewarning forewarning(engine_.GetReactor());
    computeIdle_ = true;
    const bool news = input_.GetNotifier().WaitUntil(hasNews, deadline, policy, &forewarning, &rings);
    computeIdle_ = false;
    if (!news && spare) {
      input_.Trim();
      // Blocks that other engines of the process still use are kept.
      trimMessageMemory(std::chrono::milliseconds(kTrimAfterMs));
      // What the handlers freed lies mostly below the top of the heaps, where the allocator keeps it. The
      // I/O thread gives it back once its peers are quiet, which may be before this thread has caught up
      // with what they sent, and it sees nothing of what comes in process or over shared memory.
      if (std::exchange(dispatched, false)) Platform::returnFreeMemory();
    }
  }
}

CallbackResult Dispatcher::DispatchOne(EngineHandler& handler) {
  CallbackResult result;
  if (const Turn turn(*this, Turn::Mode::kIfFree); turn) {
    Channel channel;
    result.SetTreated(Step(handler, channel));
  }
  result.SetRemainingMessagesCount(static_cast<int>(std::min<std::uint64_t>(input_.GetSize(), INT32_MAX)));
  return result;
}

bool Dispatcher::DispatchUntil(EngineHandler& handler, SignalState& signal,
                               SteadyClock::time_point deadline) {
  if (HasTurn()) return signal.Take(deadline);
  thread_local SpinPolicy policy;
  const SignalState::Relay relay(signal, input_.GetNotifier());
  const auto hasNews = [&] { return signal.IsSignalled() || input_.HasMessages(); };

  while (!signal.TryTake()) {
    if (!input_.HasMessages()) {
      engine_.GetOutputs().FlushIfLight();
      ReactorForewarning forewarning(engine_.GetReactor());
      input_.GetNotifier().WaitUntil(hasNews, deadline, policy, &forewarning);
    } else if (!DispatchOne(handler).HasTreated()) {
      if (signal.Take(std::min(deadline, deadlineAfter(kTurnRetryMs)))) return true;
    }
    if (deadline != kNoDeadline && SteadyClock::now() >= deadline) return signal.TryTake();
  }
  return true;
}

bool Dispatcher::AwaitSignal(SignalState& signal, SteadyClock::time_point deadline) {
  // The compute thread, if it sleeps, will be wanted when the answer comes: its wake-up can be paid now,
  // while the request travels.
  if (!signal.IsSignalled()) engine_.GetReactor().Forewarn(Reactor::Sign::kAnswer);
  SignalForewarning forewarning(*this);
  return signal.Take(deadline, &forewarning);
}

void Dispatcher::DiscardInput() {
  {
    const std::lock_guard lock(mutex_);
    discarding_ = true;
  }
  // Whoever gives the turn back from now on empties the queue.
  const Turn turn(*this, Turn::Mode::kIfFree);
}

void Dispatcher::WaitUntilIdle() { const Turn turn(*this, Turn::Mode::kWait); }

/// Handlers may answer strangers faster than the I/O thread writes: before each message, what waits for
/// strangers is brought back within its bound if it has passed it, so that a crowd of them that ask and never
/// read cannot fill the queue between two flushes.
bool Dispatcher::Step(EngineHandler& handler, Channel& channel) {
  if (discarding_.load(std::memory_order_relaxed)) return false;
  std::optional<InputQueue::Entry> entry = input_.TryPop();
  if (!entry) return false;
  engine_.GetOutputs().KeepStrangersWithinBudget();
  Dispatch(handler, entry->sender, entry->message, channel);
  return true;
}

void Dispatcher::Dispatch(EngineHandler& handler, const Client& sender, QueuedMessage& message,
                          Channel& channel) {
  const HeaderType type = HeaderWord::GetType(message.header);
  const bool onDisconnection = type == HeaderType::kOnDisconnection;
  if (onDisconnection) engine_.GetPreQueue().Exchange(sender, message);

  const std::uint64_t header = message.header;
  const bool recorded =
      HeaderWord::IsLong(header) && sender.IsNode() && (!onDisconnection || sender.IsClosing());
  TrafficRecorder* recorder = recorded ? engine_.GetActiveRecorder() : nullptr;
  if (recorder != nullptr) recorder->RecordHandlingStart(sender, header);

  if (!ChannelImpl::TryReuse(channel, sender, header, message.trace)) {
    channel = ChannelImpl::Create(engine_, sender, header, std::move(message.trace));
  }
  const bool consumed = handler.HandleBeforeAuthentication(sender, message.payload, channel);
  const ResultCode result = consumed ? kOk : Route(handler, sender, message, channel);

  if (recorder != nullptr) recorder->RecordHandlingEnd(sender, header, result);
  if (type == HeaderType::kRequest) ChannelImpl::Release(channel);
}

ResultCode Dispatcher::Route(EngineHandler& handler, const Client& sender, QueuedMessage& message,
                             Channel& channel) {
  const Binary& payload = message.payload;
  switch (HeaderWord::GetType(message.header)) {
    case HeaderType::kEndOfRequest: {
      const AnswerHolder::JoinHere join;
      engine_.GetPendingAnswers().Complete(HeaderWord::GetNumber(message.header));
      return kOk;
    }
    case HeaderType::kLocalCompletion:
      if (sender == engine_.GetLocalClient()) AnswerHolder::RunLocalCompletion(payload);
      return kOk;
    case HeaderType::kSubscribe:
      if (handler.HandleSubscription(BinarySlice(payload).View())) {
        engine_.GetSubscriptions().Subscribe(payload, sender, channel.GetTraceContext());
      }
      return kOk;
    case HeaderType::kUnsubscribe:
      engine_.GetSubscriptions().Unsubscribe(payload, sender, channel.GetTraceContext());
      return kOk;
    case HeaderType::kOnDisconnection:
      if (!engine_.IsStopped() && engine_.GetPreQueue().Keep(sender, message)) return kOk;
      break;
    default:
      break;
  }
  return sender.IsClosed() ? kOk : Deliver(handler, sender, message, channel);
}

ResultCode Dispatcher::Deliver(EngineHandler& handler, const Client& sender, const QueuedMessage& message,
                               Channel& channel) {
  const HeaderType type = HeaderWord::GetType(message.header);
  const bool binary = HeaderWord::IsBinary(message.header);
  const Binary& payload = message.payload;
  if (type == HeaderType::kAnswer) {
    PendingAnswers& pending = engine_.GetPendingAnswers();
    const std::uint32_t number = HeaderWord::GetNumber(message.header);
    return binary ? pending.DeliverBinary(number, payload, channel)
                  : pending.DeliverText(number, payload.View(), channel);
  }
  if (ChannelImpl* impl = ChannelImpl::Of(channel); impl != nullptr && impl->IsRequest()) {
    impl->MakeInterruptible();
  }
  return binary ? handler.HandleBinaryMessage(type, sender, payload, channel)
                : handler.HandleTextMessage(type, sender, payload.View(), channel);
}

}  // namespace QZ
