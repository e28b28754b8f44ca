/*
 * Keeps a list of subscribers for each topic, and beside it a tally of what each stranger's
 * subscriptions cost. One mutex guards both, and they change together: a subscription is charged
 * before it is listed, and its charge is given back when it is cancelled or a send to it fails.
 * Log entries are written after the lock is released, and only when a subscription was added or
 * removed.
 */
#include "engine/subscription_registry.h"

#include <algorithm>
#include <iterator>

#include <qz/core/binary.h>

#include "log/forwarders.h"
#include "transport/stranger_bounds.h"

namespace QZ {

bool SubscriptionRegistry::Subscribe(const Binary& topic, const Client& subscriber,
                                     const TraceContext& trace) {
  {
    const BinarySlice name = topic;
    const std::lock_guard lock(mutex_);
    const auto entry = subscribers_.find(name.View().ToStd());
    // A repeated subscription succeeds before `Admit`, so it is not charged twice.
    if (entry != subscribers_.end() && std::ranges::find(entry->second, subscriber) != entry->second.end())
      return true;
    if (!Admit(subscriber, topic.GetSize())) return false;
    if (entry != subscribers_.end()) {
      entry->second.push_back(subscriber);
    } else {
      subscribers_.emplace(name.View().ToStd(), std::vector{subscriber});
    }
  }
  Log::qzSubscribe(trace, publisher_);
  return true;
}

void SubscriptionRegistry::Unsubscribe(const Binary& topic, const Client& subscriber,
                                       const TraceContext& trace) {
  {
    const BinarySlice name = topic;
    const std::lock_guard lock(mutex_);
    const auto entry = subscribers_.find(name.View().ToStd());
    if (entry == subscribers_.end() || std::erase(entry->second, subscriber) == 0) return;
    // Comes before the topic may be erased, since the size is read from its key.
    Release(subscriber, entry->first.size());
    if (entry->second.empty()) subscribers_.erase(entry);
  }
  Log::qzUnsubscribe(trace, publisher_);
}

void SubscriptionRegistry::RemoveClient(const Client& subscriber) {
  const std::lock_guard lock(mutex_);
  for (auto entry = subscribers_.begin(); entry != subscribers_.end();) {
    std::erase(entry->second, subscriber);
    entry = entry->second.empty() ? subscribers_.erase(entry) : std::next(entry);
  }
  // Drops the whole tally at once, so the loop needs no `Release` per topic.
  strangers_.erase(subscriber);
}

void SubscriptionRegistry::Clear() {
  const std::lock_guard lock(mutex_);
  subscribers_.clear();
  strangers_.clear();
}

/// A stranger's subscription counts in its own bounds and in those of all strangers.
bool SubscriptionRegistry::Admit(const Client& subscriber, std::size_t topicSize) {
  if (!subscriber.IsStranger()) return true;
  const std::size_t bytes = topicSize + kEntryBytes;
  const auto [entry, added] = strangers_.try_emplace(subscriber);
  Holder& holder = entry->second;
  if (added) holder.claim = holdings_.Open(subscriber.GetPeerSource());
  // `Grow` comes last, so a breach of the peer's own bounds leaves the claim as it was. A 20-byte
  // topic is charged 20 + 128 = 148 bytes.
  const bool admitted = holder.count < StrangerBounds::kSubscriptionsPerPeer &&
                        bytes <= StrangerBounds::kSubscriptionBytesPerPeer - holder.claim.GetBytes() &&
                        holder.claim.Grow(bytes);
  if (admitted) ++holder.count;
  // Zero only when a first subscription was refused; the record just added goes again.
  if (holder.count == 0) strangers_.erase(entry);
  return admitted;
}

void SubscriptionRegistry::Release(const Client& subscriber, std::size_t topicSize) {
  const auto entry = strangers_.find(subscriber);
  if (entry == strangers_.end()) return;
  entry->second.claim.Shrink(topicSize + kEntryBytes);
  if (--entry->second.count == 0) strangers_.erase(entry);
}

ResultCode SubscriptionRegistry::Emit(const Binary& topic,
                                      const std::function<ResultCode(const Client&)>& send) {
  const BinarySlice name = topic;
  const std::lock_guard lock(mutex_);
  const auto entry = subscribers_.find(name.View().ToStd());
  if (entry == subscribers_.end()) return kNothingDone;
  // The lock is held during each `send`. A failure costs the subscriber this topic only, and the
  // result is `kOk` even when every send fails.
  std::erase_if(entry->second, [&](const Client& subscriber) {
    if (succeeded(send(subscriber))) return false;
    Release(subscriber, entry->first.size());
    return true;
  });
  if (entry->second.empty()) subscribers_.erase(entry);
  return kOk;
}

}  // namespace QZ
