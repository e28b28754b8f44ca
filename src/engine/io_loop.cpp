#include "engine/io_loop.h"

#include <algorithm>
#include <cmath>
#include <span>
#include <utility>

#include <qz/core/clock.h>

#include "engine/connector_composite.h"
#include "engine/delayed_messages.h"
#include "engine/engine.h"
#include "engine/output.h"
#include "engine/outputs.h"
#include "engine/reading_pass.h"
#include "platform/process.h"

namespace QZ {
namespace {

using namespace std::chrono_literals;
using std::chrono::microseconds;

/// While traffic is dense, a new outgoing batch waits this long. Its sender either adds to it (a stream; the
/// end of a request behind its answer) or is about to write it itself.
constexpr auto kGatherTime = 4us;
/// While hot, the loop spins on what shows without a system call, such as a shared-memory ring, and looks
/// at its descriptors at least this often.
constexpr auto kLookInterval = 10us;
constexpr int kTriesPerClockReading = 16;
constexpr auto kTrimAfter = 500ms;

/// On a virtual machine an empty round can cost 100 us, which a host of idle workers would feel.
constexpr auto kDormantAfter = 17s;
constexpr auto kDormantSleep = 100ms;

constexpr auto kFinalPatiencePerPeer = 1s;
constexpr auto kFinalPatience = 5s;
/// No event tells when the system has sent a socket's last bytes.
constexpr auto kFinalPollInterval = 1ms;

/// A peer that the last flush is waiting for.
struct Straggler {
  Client client;
  std::shared_ptr<Output> transport;
  std::uint64_t bytesSent;
  SteadyClock::time_point lastProgress;

  bool IsWorthWaitingFor(Outputs& outputs, SteadyClock::time_point now) {
    if (client.IsClosing() || (!outputs.HasBacklog(client) && transport->GetUnsentBytes() == 0)) return false;
    if (const std::uint64_t sent = transport->GetBytesSent(); sent != bytesSent) {
      bytesSent = sent;
      lastProgress = now;
    }
    return now - lastProgress < kFinalPatiencePerPeer;
  }
};

}  // namespace

std::chrono::milliseconds longestSleep(SteadyClock::duration idleFor) {
  if (idleFor >= kDormantAfter) return kDormantSleep;
  const auto seconds = std::chrono::floor<std::chrono::seconds>(idleFor).count();
  return std::max(std::chrono::milliseconds(seconds - 2), 1ms);
}

IoLoop::IoLoop(Engine& engine, EngineHandler& handler)
    : engine_(engine), handler_(handler), reactor_(engine.GetReactor()) {}

void IoLoop::RunUntilStopped() {
  microseconds timeout = 0us;
  while (!engine_.IsStopped()) {
    // Input that a spin has seen needs no system call; the descriptors wait for the next look.
    const bool spun = timeout == 0us && gatheredBatch_ == 0 && SpinUntilPolledInput();
    const bool woken = !spun && reactor_.Wait(timeout);
    if (engine_.IsStopped()) return;
    roundStart_ = SteadyClock::now();
    if (!spun) lastLook_ = roundStart_;
    const double now = getCurrentTime();
    const bool received = RunRound(now, !spun);
    NoteActivity(woken || received);
    timeout = ChooseTimeout(now);
  }
}

/// True when something was received. Without `looked`, the outcome of the last wait is old news.
bool IoLoop::RunRound(double now, bool looked) {
  const bool received = ReceiveAll(now, looked);
  Flush();
  if (looked) engine_.GetConnectors().PollAll(engine_.GetClients(), now);
  FireDelayedMessages(now);
  return received;
}

bool IoLoop::ReceiveAll(double now, bool looked) {
  ReadingPass::Begin();
  bool received = false;
  for (const Reactor::Peer& peer : reactor_.GetPolledPeers()) received |= Receive(peer, false, now);
  if (!looked) return received;
  for (const Reactor::Peer& peer : reactor_.GetReadyPeers()) received |= Receive(peer, true, now);
  return received;
}

bool IoLoop::Receive(const Reactor::Peer& peer, bool ready, double now) {
  Output& transport = *peer.transport;
  if (peer.client.IsClosing() || IsHeldBack(peer) || !transport.BeginReceiving()) return false;
  const Output::Reception reception = transport.Receive(received_, ready, now);
  if (!received_.empty()) {
    engine_.PushReceived(peer.client, received_, &handler_);
    received_.clear();
    handedOver_ = true;
  }
  transport.EndReceiving();
  if (reception == Output::Reception::kLost) ReportLoss(peer.client);
  return reception != Output::Reception::kNothing;
}

/// A stranger in the middle of a message is read to its end first: what it has received of it would wait
/// for as long as it is held back.
bool IoLoop::IsHeldBack(const Reactor::Peer& peer) {
  return Client::AreStrangersCrowded() && !peer.transport->IsMidMessage() && peer.client.HoldBackForCrowd();
}

void IoLoop::ReportLoss(const Client& client) {
  // A client that the owner has closed meanwhile was not lost.
  if (client.Close() != Client::CloseState::kOpen || engine_.IsStopped()) return;
  engine_.PushInput(client, HeaderWord::Make(false, HeaderType::kLocalNotification),
                    Message(R"({"_":"clientClosed"})"));
  handler_.OnConnectionRemoved(client);
}

void IoLoop::Flush() {
  Outputs& outputs = engine_.GetOutputs();
  const std::uint64_t batch = outputs.GetQueuedBatch();
  if (batch != gatheredBatch_) gatherUntil_ = roundStart_ + kGatherTime;
  const bool gathering = batch != 0 && spinPolicy_.IsHot() && roundStart_ < gatherUntil_;
  gatheredBatch_ = gathering ? batch : 0;
  if (!gathering && (batch != 0 || outputs.HasBacklog())) outputs.Flush();
}

void IoLoop::FireDelayedMessages(double now) {
  for (QueuedMessage& message : engine_.GetDelayedMessages().TakeDue(now)) {
    engine_.PushInput(Client::CreateLocal(), message.header, std::move(message.payload), message.trace);
    handedOver_ = true;
  }
}

void IoLoop::NoteActivity(bool active) {
  if (active) {
    spinPolicy_.EndWait(roundStart_);
    lastActivity_ = SteadyClock::now();
    spinPolicy_.BeginWait(lastActivity_);
    trimmed_ = false;
  } else if (!trimmed_ && roundStart_ - lastActivity_ > kTrimAfter) {
    engine_.GetOutputs().Trim();
    received_.shrink_to_fit();
    Platform::returnFreeMemory();
    trimmed_ = true;
  }
}

microseconds IoLoop::ChooseTimeout(double now) {
  if (gatheredBatch_ != 0 || (spinPolicy_.IsHot() && spinPolicy_.KeepSpinning(roundStart_))) return 0us;

  const microseconds longest = longestSleep(roundStart_ - lastActivity_);
  const double untilDue =
      (engine_.GetDelayedMessages().GetNextDue() - now) / std::max(getSimulationFactor(), 1);
  // A timer fires once its time has passed, hence the extra microsecond.
  const double timeout = std::clamp(std::ceil(untilDue * 1e6) + 1, 0.0, static_cast<double>(longest.count()));
  const microseconds chosen(static_cast<microseconds::rep>(timeout));
  // What the handlers of that input queue they mostly write themselves as they finish; should they run long,
  // this sleep ends in time for it, which spares them arming the reactor's alarm.
  return std::exchange(handedOver_, false) ? std::min(chosen, Outputs::kHandlerGrace) : chosen;
}

/// While hot, waits for input that shows without a system call. False when the descriptors are due for a
/// look first: something woke the loop, or they have waited for long enough.
bool IoLoop::SpinUntilPolledInput() {
  const std::span<const Reactor::Peer> polled = reactor_.GetPolledPeers();
  if (polled.empty() || !spinPolicy_.IsHot()) return false;
  const SteadyClock::time_point end = lastLook_ + kLookInterval;
  do {
    for (int i = 0; i < kTriesPerClockReading; ++i) {
      if (reactor_.IsWoken()) return false;
      // What that thread takes itself costs one hand-over less, and the look at the end of the interval
      // takes what it leaves.
      if (reactor_.IsReadAside()) {
        Platform::relaxProcessor();
        continue;
      }
      if (std::any_of(polled.begin(), polled.end(),
                      [](const Reactor::Peer& peer) { return peer.transport->HasWaitingInput(); })) {
        return true;
      }
      Platform::relaxProcessor();
    }
  } while (SteadyClock::now() < end);
  return false;
}

void IoLoop::FinishWriting() {
  Outputs& outputs = engine_.GetOutputs();
  outputs.Release();
  outputs.Flush();

  const SteadyClock::time_point start = SteadyClock::now();
  std::vector<Straggler> stragglers;
  for (const Client& client : engine_.GetClients().GetAll()) {
    if (auto transport = client.GetTransport()) stragglers.push_back({client, transport, 0, start});
  }
  for (microseconds timeout = 0us;; timeout = kFinalPollInterval) {
    reactor_.Wait(timeout);
    ReceiveAll(getCurrentTime(), true);
    outputs.Flush();
    const SteadyClock::time_point now = SteadyClock::now();
    std::erase_if(stragglers, [&](Straggler& peer) { return !peer.IsWorthWaitingFor(outputs, now); });
    if (stragglers.empty() || now - start >= kFinalPatience) return;
  }
}

}  // namespace QZ
