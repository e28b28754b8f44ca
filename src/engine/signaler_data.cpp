#include <algorithm>

#include "engine/signal_state.h"

namespace QZ {

SignalState::Relay::Relay(SignalState& state, Notifier& other) : state_(state), other_(other) {
  const std::lock_guard lock(state_.relaysMutex_);
  state_.relays_.push_back(&other_);
  state_.relayed_ = true;
}

SignalState::Relay::~Relay() {
  const std::lock_guard lock(state_.relaysMutex_);
  state_.relays_.erase(std::find(state_.relays_.begin(), state_.relays_.end(), &other_));
}

void SignalState::Signal(std::int32_t value) {
  value_.store(value, std::memory_order_relaxed);
  ++count_;
  signalled_.Notify();
  if (!relayed_) return;
  const std::lock_guard lock(relaysMutex_);
  for (Notifier* other : relays_) other->Notify();
}

bool SignalState::TryTake() {
  for (std::uint32_t count = count_; count > 0;) {
    if (count_.compare_exchange_weak(count, count - 1)) return true;
  }
  return false;
}

bool SignalState::Take(SteadyClock::time_point deadline, Forewarning* forewarning) {
  // A signal serves one request; how soon answers come is a trait of the thread that asks.
  thread_local SpinPolicy policy;
  return signalled_.WaitUntil([this] { return TryTake(); }, deadline, policy, forewarning);
}

SignalerData::SignalerData() : state_(std::make_unique<SignalState>()) {}
SignalerData::~SignalerData() = default;

void SignalerData::Signal(std::int32_t value) { state_->Signal(value); }
void SignalerData::Wait() { state_->Take(kNoDeadline); }
bool SignalerData::TimedWait(std::int32_t milliseconds) { return state_->Take(deadlineAfter(milliseconds)); }
std::int32_t SignalerData::GetValue() const { return state_->GetValue(); }

}  // namespace QZ
