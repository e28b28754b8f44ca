#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <unordered_map>
#include <utility>

#include "engine/client.h"

namespace QZ {

class ChannelImpl;

/// Leads an interrupt to the channels of its request. One request may have several, since a follow-up reuses
/// its number. An interrupt that overtakes the handling of its request leaves a placeholder. Thread-safe.
///
/// Requests are told apart by their connection and not by its address, which anonymous peers share.
class InterruptionRegistry {
 public:
  /// An interrupt that comes too late also leaves a placeholder, which no request ever meets. So a sender
  /// has at most this many, and the oldest give way.
  static constexpr std::size_t kMaxPlaceholders = 65536;

  /// Interrupts `channel` at once when a placeholder waits for it, or when its sender has announced its stop.
  void Register(ChannelImpl& channel, std::uint32_t number);
  /// Removes `channel`, if registered, and the placeholder that it met.
  void Unregister(const ChannelImpl& channel, std::uint32_t number);
  /// Removes `channel` alone, for a request that will be handled again.
  void Withdraw(const ChannelImpl& channel, std::uint32_t number);

  void Interrupt(std::uint32_t number, const Client& sender);
  /// Interrupts every request of `sender` that is being handled, for a stop that the sender has announced.
  void InterruptSender(const Client& sender);

  /// Drops the placeholders of a peer that has gone.
  void ForgetSender(const Client& sender);
  void Clear();

 private:
  using Key = std::pair<Client, std::uint32_t>;

  struct Entry {
    ChannelImpl* channel;
    bool metPlaceholder;
  };

  // Under the lock.
  /// Whether the channel had met a placeholder.
  bool Remove(const ChannelImpl& channel, std::uint32_t number);
  void AddPlaceholder(std::uint32_t number, const Client& sender);

  std::mutex mutex_;
  std::multimap<Key, Entry> channels_;
  std::unordered_map<Client, std::set<std::uint32_t>> placeholders_;
};

}  // namespace QZ
