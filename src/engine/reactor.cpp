#include "engine/reactor.h"

#include <algorithm>
#include <utility>

namespace QZ {
namespace {

using Platform::Interest;

// Peers have the tokens in between.
constexpr std::uint64_t kWakeupToken = 0;
constexpr std::uint64_t kFirstConnectorToken = std::uint64_t{1} << 63;
constexpr std::uint64_t kAlarmToken = kFirstConnectorToken - 1;

}  // namespace

Reactor::Reactor() {
  poller_.Add(wakeup_.GetDescriptor(), Interest::kRead, kWakeupToken);
  poller_.Add(alarm_.GetDescriptor(), Interest::kRead, kAlarmToken);
}

Watch Reactor::Register(Peer peer) {
  const std::lock_guard lock(mutex_);
  entries_.emplace(++lastToken_, Entry{std::move(peer)});
  return {shared_from_this(), lastToken_};
}

void Reactor::WatchConnector(int descriptor) {
  if (descriptor < 0) return;
  poller_.Add(descriptor, Interest::kRead, kFirstConnectorToken + static_cast<std::uint64_t>(descriptor));
}

void Reactor::UnwatchConnector(int descriptor) { poller_.Remove(descriptor); }

void Reactor::Wake() {
  if (!woken_) woken_ = true;
  if (sleeping_ && sleeping_.exchange(false)) wakeup_.Signal();
}

void Reactor::WakeWithin(std::chrono::microseconds delay) {
  if (woken_) return;
  const SteadyClock::rep by = (SteadyClock::now() + delay).time_since_epoch().count();
  for (SteadyClock::rep earliest = wakeBy_; by < earliest;) {
    if (wakeBy_.compare_exchange_weak(earliest, by)) break;
  }
  // A thread that is not asleep sees `wakeBy_` before it sleeps.
  if (sleeping_ && !alarmSet_.exchange(true)) alarm_.Ring(delay);
}

bool Reactor::Wait(std::chrono::microseconds timeout) {
  readyPeers_.clear();
  readyTokens_.clear();
  readyConnectors_.clear();

  const bool maySleep = timeout.count() > 0;
  if (maySleep) {
    sleeping_ = true;
    if (const SteadyClock::rep by = wakeBy_; by != kNoWakeBy) {
      const auto left = SteadyClock::time_point(SteadyClock::duration(by)) - SteadyClock::now();
      timeout = std::clamp(std::chrono::ceil<std::chrono::microseconds>(left), std::chrono::microseconds(0),
                           timeout);
    }
  }
  const auto events = poller_.Wait(woken_ ? std::chrono::microseconds::zero() : timeout);
  if (maySleep) sleeping_ = false;
  const bool woken = woken_ && woken_.exchange(false);
  // The round that follows does what the callers of `WakeWithin` had asked for so far.
  wakeBy_ = kNoWakeBy;

  bool caused = woken;
  for (const Platform::PollEvent& event : events) {
    if (event.token == kAlarmToken) {
      // Not a cause in itself: the work it was set for has most likely been done meanwhile.
      alarm_.Drain();
      alarmSet_ = false;
      continue;
    }
    caused = true;
    if (event.token == kWakeupToken) {
      wakeup_.Drain();
    } else if (event.token >= kFirstConnectorToken) {
      readyConnectors_.push_back(static_cast<int>(event.token - kFirstConnectorToken));
    } else {
      readyTokens_.push_back(event.token);
    }
  }
  if (changed_ || !readyTokens_.empty()) CollectPeers();
  return caused;
}

void Reactor::CollectPeers() {
  std::vector<Peer> formerlyPolled;  // Dropped after the lock: it may hold a transport's last reference.
  const std::lock_guard lock(mutex_);
  changed_ = false;
  readyTokens_.insert(readyTokens_.end(), scheduled_.begin(), scheduled_.end());
  scheduled_.clear();
  for (const std::uint64_t token : readyTokens_) {
    if (const auto entry = entries_.find(token); entry != entries_.end()) {
      readyPeers_.push_back(entry->second.peer);
    }
  }
  if (!std::exchange(polledChanged_, false)) return;
  formerlyPolled.swap(polledPeers_);
  for (const auto& [token, entry] : entries_) {
    if (entry.polled) polledPeers_.push_back(entry.peer);
  }
}

bool Reactor::IsConnectorReady(int descriptor) const {
  return std::find(readyConnectors_.begin(), readyConnectors_.end(), descriptor) != readyConnectors_.end();
}

void Reactor::ForgetOutcome() {
  readyPeers_.clear();
  polledPeers_.clear();
}

template <class Change>
void Reactor::Update(std::uint64_t token, Change change) {
  const std::lock_guard lock(mutex_);
  if (const auto entry = entries_.find(token); entry != entries_.end()) change(entry->second);
}

void Reactor::Unregister(std::uint64_t token) {
  decltype(entries_)::node_type removed;  // Dropped after the lock.
  const std::lock_guard lock(mutex_);
  removed = entries_.extract(token);
  if (removed.empty()) return;
  if (removed.mapped().descriptor >= 0) poller_.Remove(removed.mapped().descriptor);
  if (removed.mapped().polled) changed_ = polledChanged_ = true;
}

Watch::Watch(std::shared_ptr<Reactor> reactor, std::uint64_t token)
    : reactor_(std::move(reactor)), token_(token) {}

void Watch::OnReadable(int descriptor) const {
  if (!reactor_) return;
  reactor_->Update(token_, [&](Reactor::Entry& entry) {
    if (reactor_->poller_.Add(descriptor, Interest::kRead, token_)) {
      entry.descriptor = descriptor;
    } else {
      // Slow, but the peer is still heard.
      reactor_->changed_ = reactor_->polledChanged_ = entry.polled = true;
    }
  });
}

void Watch::OnWritable(bool wanted) const {
  if (!reactor_) return;
  reactor_->Update(token_, [&](const Reactor::Entry& entry) {
    reactor_->poller_.Modify(entry.descriptor, wanted ? Interest::kReadWrite : Interest::kRead, token_);
  });
}

void Watch::OnEveryRound() const {
  if (!reactor_) return;
  reactor_->Update(token_, [&](Reactor::Entry& entry) {
    reactor_->changed_ = reactor_->polledChanged_ = entry.polled = true;
  });
  reactor_->Wake();
}

void Watch::Schedule() const {
  if (!reactor_) return;
  reactor_->Update(token_, [&](const Reactor::Entry&) {
    reactor_->scheduled_.push_back(token_);
    reactor_->changed_ = true;
  });
  reactor_->Wake();
}

void Watch::WakeLoop() const {
  if (reactor_) reactor_->Wake();
}

void Watch::Stop() const {
  if (reactor_) reactor_->Unregister(token_);
}

}  // namespace QZ
