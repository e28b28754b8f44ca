#include "engine/reactor.h"

#include <algorithm>
#include <thread>
#include <utility>

#include "platform/machine.h"

namespace QZ {
namespace {

using Platform::Interest;

// Peers have the tokens in between.
constexpr std::uint64_t kWakeupToken = 0;
constexpr std::uint64_t kFirstConnectorToken = std::uint64_t{1} << 63;
constexpr std::uint64_t kAlarmToken = kFirstConnectorToken - 1;

/// The longest that a listener looks for what its forewarning announced. The I/O thread, woken at the same
/// time, may take a wake-up of 100 us or more to get going, on a virtual machine.
constexpr auto kLongestForewarnedLook = std::chrono::microseconds(500);
/// A thread whose waits follow each other closer than this sees dense traffic, which its spinning serves
/// better than listening; it listens only once a wait lasts that long.
constexpr auto kDenseGap = std::chrono::milliseconds(1);

/// When the calling thread last finished a wait with a forewarning.
thread_local SteadyClock::time_point lastWaitEnd;

/// Reading the system's count of runnable tasks costs some tens of microseconds.
constexpr auto kBusyLookInterval = std::chrono::milliseconds(50);

/// Whether every processor has a task that wants it, as this thread last looked. Waking threads early then
/// only makes them queue, and their looking takes processors from the threads that they wait for.
bool isMachineBusy(SteadyClock::time_point now) {
  thread_local SteadyClock::time_point nextLook;
  thread_local bool busy = false;
  if (now >= nextLook) {
    static const std::uint64_t processors = std::max(std::thread::hardware_concurrency(), 1U);
    busy = Platform::runnableTasks() > processors;
    nextLook = now + kBusyLookInterval;
  }
  return busy;
}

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
  if (sleeping_ && sleepEnd_ > by && !alarmSet_.exchange(true)) alarm_.Ring(delay);
}

bool Reactor::Wait(std::chrono::microseconds timeout) {
  readyPeers_.clear();
  readyTokens_.clear();
  readyConnectors_.clear();

  const bool maySleep = timeout.count() > 0;
  // The round before is done; what it handed over is visible to whoever sees the count.
  waits_.store(waits_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  if (spinning_.load(std::memory_order_relaxed) == maySleep) spinning_ = !maySleep;
  if (maySleep) {
    sleepEnd_ = (SteadyClock::now() + Platform::Poller::GetLongestWait(timeout)).time_since_epoch().count();
    sleeping_ = true;
    if (const SteadyClock::rep by = wakeBy_; by != kNoWakeBy) {
      const auto left = SteadyClock::time_point(SteadyClock::duration(by)) - SteadyClock::now();
      timeout = std::clamp(std::chrono::ceil<std::chrono::microseconds>(left), std::chrono::microseconds(0),
                           timeout);
    }
  }
  const auto events = poller_.Wait(woken_ ? std::chrono::microseconds::zero() : timeout);
  if (!events.empty()) Forewarn(Sign::kRound);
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

std::shared_ptr<const std::vector<Reactor::Peer>> Reactor::SharePolledPeers() {
  const std::lock_guard lock(mutex_);
  return polledPeers_;
}

void Reactor::CollectPeers() {
  // Dropped after the lock: it may hold a transport's last reference.
  std::shared_ptr<const std::vector<Peer>> formerlyPolled;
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
  auto polled = std::make_shared<std::vector<Peer>>();
  for (const auto& [token, entry] : entries_) {
    if (entry.polled) polled->push_back(entry.peer);
  }
  formerlyPolled = std::exchange(polledPeers_, std::move(polled));
  polledGeneration_.fetch_add(1, std::memory_order_release);
}

void Reactor::Forewarn(Sign sign) {
  for (ListenerSlot& slot : listeners_) {
    std::uintptr_t bell = slot.bell.load(std::memory_order_relaxed);
    while (bell != 0 && (bell & kSignBits) == 0) {
      if (slot.bell.compare_exchange_weak(bell, bell | static_cast<std::uintptr_t>(sign))) {
        reinterpret_cast<Platform::Wakeup*>(bell)->Signal();
        break;
      }
    }
  }
}

bool Reactor::IsConnectorReady(int descriptor) const {
  return std::find(readyConnectors_.begin(), readyConnectors_.end(), descriptor) != readyConnectors_.end();
}

void Reactor::ForgetOutcome() {
  readyPeers_.clear();
  std::shared_ptr<const std::vector<Peer>> formerlyPolled;
  const std::lock_guard lock(mutex_);
  formerlyPolled = std::exchange(polledPeers_, std::make_shared<const std::vector<Peer>>());
  polledGeneration_.fetch_add(1, std::memory_order_release);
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

ReactorForewarning::~ReactorForewarning() {
  if (slot_ != nullptr) slot_->taken = false;
  lastWaitEnd = SteadyClock::now();
}

SteadyClock::time_point ReactorForewarning::GetListeningStart(SteadyClock::time_point now) {
  if (isMachineBusy(now)) return SteadyClock::time_point::max();
  return now - lastWaitEnd >= kDenseGap ? now : now + kDenseGap;
}

bool ReactorForewarning::TakePlace() {
  for (std::size_t i = 0; slot_ == nullptr && !refused_; ++i) {
    if (i == Reactor::kMaxListeners) {
      refused_ = true;
    } else if (!reactor_.listeners_[i].taken.exchange(true)) {
      slot_ = &reactor_.listeners_[i];
    }
  }
  return slot_ != nullptr;
}

int ReactorForewarning::Listen(Platform::Wakeup& bell) {
  TakePlace();
  // While the I/O thread spins, or has not come back from the round of the last sign, its poller is ready
  // anyway.
  armed_ = slot_ != nullptr && !reactor_.spinning_ && !(signed_ && reactor_.waits_ == waitsAtSign_);
  if (!armed_) return -1;
  static_assert(alignof(Platform::Wakeup) > Reactor::kSignBits);
  slot_->bell = reinterpret_cast<std::uintptr_t>(&bell);
  return reactor_.poller_.GetDescriptor();
}

bool ReactorForewarning::StopListening(bool readable) {
  if (!std::exchange(armed_, false)) return false;
  const std::uintptr_t sign = slot_->bell.exchange(0) & Reactor::kSignBits;
  if (!readable && sign == 0) return false;
  sign_ = sign == 0 ? Reactor::Sign::kRound : static_cast<Reactor::Sign>(sign);
  return true;
}

void ReactorForewarning::OnSign(SteadyClock::time_point now) {
  signed_ = true;
  waitsAtSign_ = reactor_.waits_.load(std::memory_order_acquire);
  signTime_ = now;
}

bool ReactorForewarning::IsComing(SteadyClock::time_point now) {
  if (now - signTime_ > kLongestForewarnedLook) return false;
  switch (sign_) {
    case Reactor::Sign::kRound:
      return reactor_.waits_.load(std::memory_order_acquire) == waitsAtSign_ || IsWorkLeft();
    case Reactor::Sign::kInput:
      return IsWorkLeft();
    case Reactor::Sign::kAnswer:
      return true;
  }
  return false;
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

void Watch::SetInterest(bool readable, bool writable) const {
  if (!reactor_) return;
  const auto interest = static_cast<Interest>((readable ? static_cast<std::uint8_t>(Interest::kRead) : 0) |
                                              (writable ? static_cast<std::uint8_t>(Interest::kWrite) : 0));
  reactor_->Update(token_, [&](const Reactor::Entry& entry) {
    if (entry.descriptor >= 0) reactor_->poller_.Modify(entry.descriptor, interest, token_);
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

void Watch::WakeWithin(std::chrono::microseconds delay) const {
  if (reactor_) reactor_->WakeWithin(delay);
}

void Watch::Stop() const {
  if (reactor_) reactor_->Unregister(token_);
}

}  // namespace QZ
