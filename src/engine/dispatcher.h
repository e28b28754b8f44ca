#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <qz/core/result_code.h>
#include <qz/engine/callback_result.h>
#include <qz/engine/channel.h>

#include "engine/input_queue.h"

namespace QZ {

class Engine;
class EngineHandler;
class SignalState;

/// Hands the input of an engine to its owner. Any thread may offer to do so, and one at a time gets the turn.
class Dispatcher {
 public:
  Dispatcher(Engine& engine, InputQueue& input) : engine_(engine), input_(input) {}

  /// Dispatches until the input queue is stopped and empty, waiting for the turn first.
  void ComputeLoop(EngineHandler& handler);
  /// Dispatches one message if there is one and the turn is free.
  CallbackResult DispatchOne(EngineHandler& handler);
  /// Dispatches whenever there is input until `signal` fires, which it consumes. False at the deadline.
  bool DispatchUntil(EngineHandler& handler, SignalState& signal, SteadyClock::time_point deadline);
  /// Waits until `signal` fires, which it consumes, while the compute thread dispatches. False at the
  /// deadline.
  bool AwaitSignal(SignalState& signal, SteadyClock::time_point deadline);

  /// Nothing more is dispatched from the stopped input queue: what it holds is released, now or when the
  /// running handler returns.
  void DiscardInput();

  bool HasTurn() const { return turn_ == std::this_thread::get_id(); }
  /// Returns once no other thread is dispatching.
  void WaitUntilIdle();

 private:
  class Turn;
  class SignalForewarning;
  class RingReading;

  /// Dispatches the next message; false when there is none. `channel` may be left for the next call to reuse.
  bool Step(EngineHandler& handler, Channel& channel);
  void Dispatch(EngineHandler& handler, const Client& sender, QueuedMessage& message, Channel& channel);
  ResultCode Route(EngineHandler& handler, const Client& sender, QueuedMessage& message, Channel& channel);
  ResultCode Deliver(EngineHandler& handler, const Client& sender, const QueuedMessage& message,
                     Channel& channel);

  Engine& engine_;
  InputQueue& input_;

  std::mutex mutex_;
  std::condition_variable turnFreed_;
  /// Both are written under the lock.
  std::atomic<std::thread::id> turn_;
  std::atomic<bool> discarding_ = false;
  /// The compute thread waits for input.
  alignas(kCacheLineSize) std::atomic<bool> computeIdle_ = false;
};

}  // namespace QZ
