#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "engine/client_id.h"

namespace QZ {

class ChannelImpl;

/// Leads an interrupt to the channels of its request. One request may have several, since a follow-up reuses
/// its number. An interrupt that overtakes the handling of its request leaves a placeholder. Thread-safe.
class InterruptionRegistry {
 public:
  /// Interrupts `channel` at once when a placeholder waits for it.
  void Register(ChannelImpl& channel, std::uint32_t number, ClientId sender);
  /// Removes `channel`, if registered, and the placeholder that it met.
  void Unregister(const ChannelImpl& channel, std::uint32_t number, ClientId sender);
  /// Removes `channel` alone, for a request that will be handled again.
  void Withdraw(const ChannelImpl& channel, std::uint32_t number, ClientId sender);

  void Interrupt(std::uint32_t number, ClientId sender);

  /// Drops the placeholders of a peer that has gone: those of interrupts that came too late.
  void ForgetSender(ClientId sender);
  void Clear();

 private:
  using Key = std::pair<ClientId, std::uint32_t>;

  struct Entry {
    ChannelImpl* channel;
    bool metPlaceholder;
  };

  /// Under the lock. Whether the channel had met a placeholder.
  bool Remove(const ChannelImpl& channel, const Key& key);

  std::mutex mutex_;
  std::multimap<Key, Entry> channels_;
  std::set<Key> placeholders_;
};

}  // namespace QZ
