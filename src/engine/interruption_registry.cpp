#include "engine/interruption_registry.h"

#include <vector>

#include "engine/channel_impl.h"

namespace QZ {

void InterruptionRegistry::Register(ChannelImpl& channel, std::uint32_t number, ClientId sender) {
  const Key key{sender, number};
  std::unique_lock lock(mutex_);
  const bool interrupted = placeholders_.contains(key);
  channels_.emplace(key, Entry{&channel, interrupted});
  lock.unlock();
  if (interrupted) channel.MarkInterrupted(InterruptReason::kRequester);
}

void InterruptionRegistry::Unregister(const ChannelImpl& channel, std::uint32_t number, ClientId sender) {
  const Key key{sender, number};
  const std::lock_guard lock(mutex_);
  if (Remove(channel, key)) placeholders_.erase(key);
}

void InterruptionRegistry::Withdraw(const ChannelImpl& channel, std::uint32_t number, ClientId sender) {
  const std::lock_guard lock(mutex_);
  Remove(channel, {sender, number});
}

bool InterruptionRegistry::Remove(const ChannelImpl& channel, const Key& key) {
  for (auto [entry, end] = channels_.equal_range(key); entry != end; ++entry) {
    if (entry->second.channel == &channel) return channels_.extract(entry).mapped().metPlaceholder;
  }
  return false;
}

void InterruptionRegistry::Interrupt(std::uint32_t number, ClientId sender) {
  const Key key{sender, number};
  // Marked after the lock, since chained interruptions send; the handles keep them alive until then.
  std::vector<Channel> channels;
  {
    const std::lock_guard lock(mutex_);
    for (auto [entry, end] = channels_.equal_range(key); entry != end; ++entry) {
      channels.push_back(entry->second.channel->TryShare());
    }
    if (channels.empty()) placeholders_.insert(key);
  }
  for (const Channel& channel : channels) {
    if (ChannelImpl* impl = ChannelImpl::Of(channel)) impl->MarkInterrupted(InterruptReason::kRequester);
  }
}

void InterruptionRegistry::ForgetSender(ClientId sender) {
  const std::lock_guard lock(mutex_);
  placeholders_.erase(placeholders_.lower_bound({sender, 0}),
                      placeholders_.upper_bound({sender, UINT32_MAX}));
}

void InterruptionRegistry::Clear() {
  const std::lock_guard lock(mutex_);
  channels_.clear();
  placeholders_.clear();
}

}  // namespace QZ
