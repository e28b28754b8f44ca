#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

#include "engine/queued_message.h"
#include "engine/reactor.h"
#include "engine/waiting.h"

namespace QZ {

class Engine;
class EngineHandler;

/// The longest that the I/O thread sleeps after `idleFor` without anything to do. Events end the sleep
/// earlier; the bound is for what sends none: the owner's tick, heartbeats, a clock that jumps, a lost bell.
std::chrono::milliseconds longestSleep(SteadyClock::duration idleFor);

/// The work of an engine's I/O thread.
class IoLoop {
 public:
  IoLoop(Engine& engine, EngineHandler& handler);

  /// Accepts, reads, writes and fires timers until the engine is stopped.
  void RunUntilStopped();
  /// Writes what is still queued. Gives up on a peer that is lost or takes nothing for a second, and on all
  /// after five. Input is read and dropped meanwhile, since closing on unread input resets a connection.
  void FinishWriting();

 private:
  bool RunRound(double now, bool looked);
  bool ReceiveAll(double now, bool looked);
  bool Receive(const Reactor::Peer& peer, bool ready, double now);
  static bool IsHeldBack(const Reactor::Peer& peer);
  void ReportLoss(const Client& client);
  void Flush();
  void FireDelayedMessages(double now);
  void NoteActivity(bool active);
  std::chrono::microseconds ChooseTimeout(double now);
  bool SpinUntilPolledInput();

  Engine& engine_;
  EngineHandler& handler_;
  Reactor& reactor_;
  std::vector<QueuedMessage> received_;

  SpinPolicy spinPolicy_;
  SteadyClock::time_point roundStart_ = SteadyClock::now();
  SteadyClock::time_point lastActivity_ = roundStart_;
  /// When the descriptors were last looked at.
  SteadyClock::time_point lastLook_ = roundStart_;
  bool trimmed_ = false;  ///< Since the last activity.
  /// Input has been handed over since the last sleep.
  bool handedOver_ = false;

  /// The outgoing batch that is being given time to grow, if any, and until when.
  std::uint64_t gatheredBatch_ = 0;
  SteadyClock::time_point gatherUntil_;
};

}  // namespace QZ
