/*
 * Matches interrupts with the channels that handle the requests, keyed by sender and request
 * number. Register and Interrupt can come in either order: an interrupt finds the registered
 * channels, or leaves a placeholder that Register then looks up. Both decide under the lock, which
 * closes the gap between them, and mark channels only after releasing it.
 */
#include "engine/interruption_registry.h"

#include <limits>
#include <vector>

#include "engine/channel_impl.h"

namespace QZ {

void InterruptionRegistry::Register(ChannelImpl& channel, std::uint32_t number) {
  std::unique_lock lock(mutex_);
  const auto numbers = placeholders_.find(channel.GetClient());
  const bool interrupted = numbers != placeholders_.end() && numbers->second.contains(number);
  channels_.emplace(Key{channel.GetClient(), number}, Entry{&channel, interrupted});
  lock.unlock();
  // A stopping sender is marked before its channels are interrupted: one registered meanwhile meets either.
  if (interrupted) {
    channel.MarkInterrupted(InterruptReason::kRequester);
  } else if (channel.GetClient().HasAnnouncedStop()) {
    channel.MarkInterrupted(InterruptReason::kStopping);
  }
}

void InterruptionRegistry::Unregister(const ChannelImpl& channel, std::uint32_t number) {
  const std::lock_guard lock(mutex_);
  // The placeholder goes only with a channel that met it at registration. Withdraw leaves it in
  // place, so a request that is handled again is interrupted again.
  if (!Remove(channel, number)) return;
  const auto numbers = placeholders_.find(channel.GetClient());
  if (numbers != placeholders_.end()) numbers->second.erase(number);
}

void InterruptionRegistry::Withdraw(const ChannelImpl& channel, std::uint32_t number) {
  const std::lock_guard lock(mutex_);
  Remove(channel, number);
}

bool InterruptionRegistry::Remove(const ChannelImpl& channel, std::uint32_t number) {
  // Channels of one request share the key, so the pointer picks the right one.
  for (auto [entry, end] = channels_.equal_range({channel.GetClient(), number}); entry != end; ++entry) {
    if (entry->second.channel == &channel) return channels_.extract(entry).mapped().metPlaceholder;
  }
  return false;
}

void InterruptionRegistry::Interrupt(std::uint32_t number, const Client& sender) {
  // Marked after the lock, since chained interruptions send; the handles keep them alive until then.
  std::vector<Channel> channels;
  {
    const std::lock_guard lock(mutex_);
    for (auto [entry, end] = channels_.equal_range({sender, number}); entry != end; ++entry) {
      // An empty handle is skipped when the channels are marked, but it still counts as a channel
      // found, so no placeholder is left for it.
      channels.push_back(entry->second.channel->TryShare());
    }
    // A sender that is closing may have been forgotten already.
    if (channels.empty() && !sender.IsClosing()) AddPlaceholder(number, sender);
  }
  for (const Channel& channel : channels) {
    if (ChannelImpl* impl = ChannelImpl::Of(channel)) impl->MarkInterrupted(InterruptReason::kRequester);
  }
}

void InterruptionRegistry::InterruptSender(const Client& sender) {
  std::vector<Channel> channels;
  {
    const std::lock_guard lock(mutex_);
    // Keys sort by client and then by number, so the range from 0 to the greatest number, both
    // included, covers the sender's requests.
    const auto end = channels_.upper_bound({sender, std::numeric_limits<std::uint32_t>::max()});
    for (auto entry = channels_.lower_bound({sender, 0}); entry != end; ++entry) {
      channels.push_back(entry->second.channel->TryShare());
    }
  }
  for (const Channel& channel : channels) {
    if (ChannelImpl* impl = ChannelImpl::Of(channel)) impl->MarkInterrupted(InterruptReason::kStopping);
  }
}

void InterruptionRegistry::AddPlaceholder(std::uint32_t number, const Client& sender) {
  std::set<std::uint32_t>& numbers = placeholders_[sender];
  numbers.insert(number);
  if (numbers.size() <= kMaxPlaceholders) return;
  // Numbers are given out in a circle, so the oldest is the next one round.
  const auto next = numbers.upper_bound(number);
  // If the set held 5, 9 and 4000000000 when over its limit, adding 9 last would drop 4000000000,
  // and adding 4000000000 last would wrap round and drop 5.
  numbers.erase(next != numbers.end() ? next : numbers.begin());
}

void InterruptionRegistry::ForgetSender(const Client& sender) {
  const std::lock_guard lock(mutex_);
  placeholders_.erase(sender);
}

void InterruptionRegistry::Clear() {
  const std::lock_guard lock(mutex_);
  channels_.clear();
  placeholders_.clear();
}

}  // namespace QZ
