#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace QZ {

/// Bounds the bytes that the unfinished messages of strangers hold together, whatever the number of their
/// connections: each connection has a share, which grows with the message that it is receiving, inflated or
/// not, and is emptied when the message is whole. What is kept of a connection's finished messages until they
/// may be handled, such as those that wait behind its login, counts in its share too. When the shares
/// together pass the bound, shares are given up until the rest fit, each time of the source address whose
/// shares hold the most together: there the largest first while one holds more than a common message, then
/// the one whose message began first, so that a stranger who keeps a share without ending its message loses
/// it before a peer of its address who is sending a message of a common size, large or not. A crowd of
/// strangers that come back as fast as they are shut out thus loses to itself, however long a slow peer of
/// another address takes to send, unless each of its addresses holds less than that peer's. A share given up
/// is freed at once when its connection is not busy on another thread, else as soon as that thread looks at
/// it. Thread-safe.
class StrangerBudget {
  struct Address;

 public:
  /// The one that the WebSocket listeners of this process share, of `StrangerBounds::kUnfinishedBytes` and
  /// `kCommonMessageBytes`, which lets one connection alone pass it by what waits behind its login before it
  /// is read no further (`kLoginHoldBytes`).
  static StrangerBudget& OfProcess();

  /// `commonBytes` is the most that a message of a common size holds. A share that alone holds anything may
  /// pass `limit` by `aloneKept`, what its owner may keep of its finished messages before it reads no more,
  /// so that a message as large as the limit is taken behind those as from a stranger that keeps none.
  StrangerBudget(std::size_t limit, std::size_t commonBytes, std::size_t aloneKept = 0)
      : limit_(limit), commonBytes_(commonBytes), aloneKept_(aloneKept) {}
  StrangerBudget(const StrangerBudget&) = delete;
  StrangerBudget& operator=(const StrangerBudget&) = delete;

  std::size_t GetLimit() const { return limit_; }
  /// What the shares that have not been given up hold, for tests.
  std::size_t GetHeld();

  /// The share of one connection, which must not outlive its budget.
  class Share {
   public:
    /// `address` is the peer's source address, an IPv6 one by its /64, as connections are counted by.
    Share(StrangerBudget& budget, const std::string& address);
    ~Share();
    Share(const Share&) = delete;
    Share& operator=(const Share&) = delete;

    /// Counts `bytes` as what the connection's unfinished message holds now. False when the connection is
    /// to let go of it and end: its share was given up, now or before.
    [[nodiscard]] bool Hold(std::size_t bytes);
    /// Counts `bytes` as what its owner keeps of the connection's finished messages until they may be
    /// handled: the share holds them beside its unfinished message, and is given up for both alike. False as
    /// for `Hold`.
    [[nodiscard]] bool HoldKept(std::size_t bytes);
    bool IsGivenUp() const { return givenUp_; }
    /// When the share is given up for another's sake, on that one's thread: `release` is called under the
    /// budget's lock and frees what the share holds, without Hold, if it can do so without waiting for any
    /// lock, and says whether it did; `wake` is called after it, outside the lock. The owner of `release`
    /// must destroy the share before it goes.
    void OnGivenUp(std::function<bool()> release, std::function<void()> wake);
    /// The same for what is kept of its finished messages: `release` frees it as the other does. Its owner
    /// may replace it, and must see to it that it does nothing once what it freed has gone.
    void OnKeptGivenUp(std::function<bool()> release);

   private:
    friend class StrangerBudget;

    StrangerBudget& budget_;
    Address& address_;
    std::atomic<bool> givenUp_ = false;
    // Under the budget's lock.
    std::size_t unfinished_ = 0;
    std::size_t kept_ = 0;
    /// Both, as counted.
    std::size_t held_ = 0;
    /// When its message began: when it last went from holding nothing to holding something.
    std::chrono::steady_clock::time_point since_;
    std::function<bool()> release_;
    std::function<void()> wake_;
    std::function<bool()> releaseKept_;
  };

 private:
  /// The shares of the connections from one source address.
  struct Address {
    /// Its key among the addresses.
    std::string source;
    std::unordered_set<Share*> shares;
    /// What those that have not been given up hold.
    std::size_t held = 0;
  };

  using Wakes = std::vector<std::function<void()>>;
  Address& Join(Share& share, const std::string& address);
  void Leave(Share& share);
  /// Sets `part` of the share to `bytes`.
  bool Resize(Share& share, std::size_t Share::*part, std::size_t bytes);
  /// Counts `bytes` for a share that has not been given up, in the total and in its address.
  void Count(Share& share, std::size_t bytes);
  /// Gives up shares until the rest fit in the limit. False when `share` is among them.
  bool GiveUpUntilFit(const Share& share, Wakes& wakes);
  /// The share to give up first, of those that hold anything.
  Share* FindFirstToGo() const;
  /// The address whose shares hold the most together; null when none holds anything.
  const Address* FindLargestCrowd() const;
  /// Of the shares of `address` that hold anything: the largest when it holds more than a common message,
  /// else the one whose message began first.
  Share* FindFirstToGo(const Address& address) const;

  const std::size_t limit_;
  const std::size_t commonBytes_;
  const std::size_t aloneKept_;
  std::mutex mutex_;
  /// Each entry lives while a share of its address does, and its shares keep a reference to it.
  std::unordered_map<std::string, Address> addresses_;
  /// What the shares that have not been given up hold.
  std::size_t total_ = 0;
};

}  // namespace QZ
