#include "engine/subscription_registry.h"

#include <algorithm>
#include <iterator>

#include <qz/core/binary.h>

#include "log/forwarders.h"

namespace QZ {

void SubscriptionRegistry::Subscribe(const Binary& topic, const Client& subscriber,
                                     const TraceContext& trace) {
  {
    const std::lock_guard lock(mutex_);
    std::vector<Client>& clients = subscribers_[topic.ToString()];
    if (std::find(clients.begin(), clients.end(), subscriber) != clients.end()) return;
    clients.push_back(subscriber);
  }
  Log::qzSubscribe(trace, publisher_);
}

void SubscriptionRegistry::Unsubscribe(const Binary& topic, const Client& subscriber,
                                       const TraceContext& trace) {
  {
    const std::lock_guard lock(mutex_);
    const auto entry = subscribers_.find(topic.ToString());
    if (entry == subscribers_.end() || std::erase(entry->second, subscriber) == 0) return;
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
}

void SubscriptionRegistry::Clear() {
  const std::lock_guard lock(mutex_);
  subscribers_.clear();
}

ResultCode SubscriptionRegistry::Emit(const Binary& topic,
                                      const std::function<ResultCode(const Client&)>& send) {
  const BinarySlice name = topic;
  const std::lock_guard lock(mutex_);
  const auto entry = subscribers_.find(name.View().ToStd());
  if (entry == subscribers_.end()) return kNothingDone;
  std::erase_if(entry->second, [&](const Client& subscriber) { return failed(send(subscriber)); });
  if (entry->second.empty()) subscribers_.erase(entry);
  return kOk;
}

}  // namespace QZ
