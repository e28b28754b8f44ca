#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

#include <qz/engine/signaler_data.h>

#include "engine/waiting.h"

namespace QZ {

/// The inside of a `SignalerData`.
class SignalState {
 public:
  /// While it lives, every signal also notifies `other`: for a thread that waits for two things at once.
  class Relay {
   public:
    Relay(SignalState& state, Notifier& other);
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;
    ~Relay();

   private:
    SignalState& state_;
    Notifier& other_;
  };

  static SignalState& Of(SignalerData& data) { return *data.state_; }

  void Signal(std::int32_t value);
  bool IsSignalled() const { return count_ > 0; }
  /// Consumes one signal if there is one.
  bool TryTake();
  /// The same, waiting for it. False when the deadline passes first.
  bool Take(SteadyClock::time_point deadline, Forewarning* forewarning = nullptr);
  std::int32_t GetValue() const { return value_; }

 private:
  std::atomic<std::uint32_t> count_ = 0;
  std::atomic<std::int32_t> value_ = 0;
  Notifier signalled_;

  std::atomic<bool> relayed_ = false;
  std::mutex relaysMutex_;
  std::vector<Notifier*> relays_;
};

}  // namespace QZ
