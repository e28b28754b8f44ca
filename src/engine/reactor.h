#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>
#include <vector>

#include "engine/client.h"
#include "engine/waiting.h"
#include "engine/watch.h"
#include "platform/alarm.h"
#include "platform/poller.h"
#include "platform/wakeup.h"

namespace QZ {

/// What the I/O thread waits on: the descriptors of transports and connectors, and calls from other threads.
/// A round costs in proportion to what is ready, however many peers there are. Only the I/O thread waits and
/// reads the outcome; everything else is thread-safe.
class Reactor : public std::enable_shared_from_this<Reactor> {
 public:
  struct Peer {
    Client client;
    std::shared_ptr<Output> transport;
  };

  Reactor();

  /// Keeps the peer until the watch is stopped.
  Watch Register(Peer peer);
  void WatchConnector(int descriptor);
  void UnwatchConnector(int descriptor);

  /// Ends the present wait, or else the next one. Cheap unless the I/O thread really sleeps.
  void Wake();
  /// Ends a wait no later than `delay` from now: for a caller that will most likely do the work itself
  /// before then, and so spares the I/O thread a wake-up. A system call at most once per ring, and none
  /// while the I/O thread is awake or its sleep ends before then anyway.
  void WakeWithin(std::chrono::microseconds delay);

  /// Whether `Wake` has been called since the last wait; a look without a system call.
  bool IsWoken() const { return woken_.load(std::memory_order_relaxed); }
  /// Waits for at most `timeout`; zero only looks. True when something happened.
  bool Wait(std::chrono::microseconds timeout);
  /// The peers that gave a cause during the last wait.
  std::span<const Peer> GetReadyPeers() const { return readyPeers_; }
  /// The peers that are looked at in every round.
  std::span<const Peer> GetPolledPeers() const { return *polledPeers_; }
  /// The same, for another thread; a new list once they change. Any thread.
  std::shared_ptr<const std::vector<Peer>> SharePolledPeers();
  /// Changes with the list of polled peers, and is never zero. Any thread.
  std::uint64_t GetPolledGeneration() const { return polledGeneration_.load(std::memory_order_acquire); }
  /// A thread other than the I/O thread spins on the polled peers and reads them as input shows, from a
  /// call of `BeginReadingAside` to the matching `EndReadingAside`, or is between two such spins.
  void BeginReadingAside() { readersAside_.fetch_add(1, std::memory_order_relaxed); }
  void EndReadingAside() { readersAside_.fetch_sub(1, std::memory_order_relaxed); }
  bool IsReadAside() const { return readersAside_.load(std::memory_order_relaxed) != 0; }
  bool IsConnectorReady(int descriptor) const;
  /// Lets go of the peers of the last wait.
  void ForgetOutcome();

  /// What a thread that waits for a forewarning from this reactor may be woken for.
  enum class Sign : std::uintptr_t {
    /// The I/O thread wakes with events: a round begins that may hand over what is awaited.
    kRound = 1,
    /// Input is queued: its dispatching may bring what is awaited.
    kInput = 2,
    /// A thread has asked a peer and waits for the answer, which the I/O thread will hand over.
    kAnswer = 3,
  };
  /// Wakes the threads that sleep until such a sign.
  void Forewarn(Sign sign);

  /// So many threads besides the I/O thread may wake with its events.
  static constexpr std::size_t kMaxListeners = 2;

 private:
  friend class Watch;
  friend class ReactorForewarning;

  struct ListenerSlot {
    std::atomic<bool> taken = false;
    /// The address of the listener's bell while it sleeps; whoever rings it first adds the sign to it. The
    /// I/O thread rings it as soon as it wakes with events, since the poller that the listener watches may be
    /// drained before the listener gets to look.
    std::atomic<std::uintptr_t> bell = 0;
  };
  static constexpr std::uintptr_t kSignBits = 3;

  struct Entry {
    Peer peer;
    int descriptor = -1;
    bool polled = false;
  };

  /// Runs `change` under the lock, unless the watch has been stopped.
  template <class Change>
  void Update(std::uint64_t token, Change change);
  void Unregister(std::uint64_t token);
  void CollectPeers();

  Platform::Poller poller_;
  Platform::Wakeup wakeup_;
  Platform::Alarm alarm_;

  std::mutex mutex_;
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::vector<std::uint64_t> scheduled_;
  std::uint64_t lastToken_ = 0;
  bool polledChanged_ = false;
  /// `scheduled_` or `polledChanged_` has news.
  std::atomic<bool> changed_ = false;

  alignas(kCacheLineSize) std::atomic<bool> woken_ = false;
  std::atomic<bool> sleeping_ = false;
  /// Since the clock's epoch, no earlier than the present sleep of the I/O thread ends; written before
  /// `sleeping_` is set.
  std::atomic<SteadyClock::rep> sleepEnd_ = 0;
  /// The earliest time, since the clock's epoch, that a `WakeWithin` asked for; kNoWakeBy for none.
  std::atomic<SteadyClock::rep> wakeBy_ = kNoWakeBy;
  std::atomic<bool> alarmSet_ = false;
  static constexpr SteadyClock::rep kNoWakeBy = SteadyClock::duration::max().count();

  /// For listeners; only the I/O thread writes these. Each wait follows a round.
  alignas(kCacheLineSize) std::atomic<std::uint64_t> waits_ = 0;
  /// The present wait only looks.
  std::atomic<bool> spinning_ = false;
  /// Written only as listeners fall asleep and wake, and read with every input.
  alignas(kCacheLineSize) std::array<ListenerSlot, kMaxListeners> listeners_;
  const BellReservation bells_{kMaxListeners};

  // The I/O thread's own.
  alignas(kCacheLineSize) std::vector<std::uint64_t> readyTokens_;
  std::vector<int> readyConnectors_;
  std::vector<Peer> readyPeers_;
  /// Replaced rather than changed, under the lock, since other threads share it.
  std::shared_ptr<const std::vector<Peer>> polledPeers_ = std::make_shared<const std::vector<Peer>>();

  /// Read by threads that read polled peers themselves, and written only as those change.
  alignas(kCacheLineSize) std::atomic<std::uint64_t> polledGeneration_ = 1;
  std::atomic<int> readersAside_ = 0;
};

/// For a thread that sleeps until the I/O thread hands it something: it wakes with the I/O thread's events,
/// and looks for what it waits for until the I/O thread has finished the round they began. For one wait.
class ReactorForewarning : public Forewarning {
 public:
  explicit ReactorForewarning(Reactor& reactor) : reactor_(reactor) {}
  ReactorForewarning(const ReactorForewarning&) = delete;
  ReactorForewarning& operator=(const ReactorForewarning&) = delete;
  virtual ~ReactorForewarning();

  SteadyClock::time_point GetListeningStart(SteadyClock::time_point now) override;
  /// False while the reactor has listeners enough.
  bool TakePlace() override;
  int Listen(Platform::Wakeup& bell) override;
  bool StopListening(bool readable) override;
  void OnSign(SteadyClock::time_point now) override;
  bool IsComing(SteadyClock::time_point now) override;

 protected:
  /// Whether, after the I/O thread's round, other threads still work towards what is awaited.
  virtual bool IsWorkLeft() const { return false; }

 private:
  Reactor& reactor_;
  Reactor::ListenerSlot* slot_ = nullptr;
  bool refused_ = false;
  bool armed_ = false;
  /// Of the last sign.
  bool signed_ = false;
  Reactor::Sign sign_ = Reactor::Sign::kRound;
  std::uint64_t waitsAtSign_ = 0;
  SteadyClock::time_point signTime_;
};

}  // namespace QZ
