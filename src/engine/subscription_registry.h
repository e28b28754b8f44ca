#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include <qz/core/result_code.h>

#include "engine/client.h"
#include "transport/stranger_holdings.h"

namespace QZ {

class Binary;
class TraceContext;

/// Who is subscribed to which of the owner's topics. Topics are compared as bytes. What a stranger's
/// subscriptions hold is bounded, for each of them and for all strangers of the process together in
/// `holdings`: past it a subscription is refused, as the owner's handler refuses one. Thread-safe.
class SubscriptionRegistry {
 public:
  /// `publisher` is the owner's name, for the log. `holdings` must outlive the registry.
  explicit SubscriptionRegistry(std::string publisher, StrangerHoldings& holdings = strangerSubscriptions())
      : publisher_(std::move(publisher)), holdings_(holdings) {}

  /// What one subscription holds besides its topic: its entries in the registry.
  static constexpr std::size_t kEntryBytes = 128;

  /// Both do nothing when the subscription already is as asked. False when the subscription is refused.
  bool Subscribe(const Binary& topic, const Client& subscriber, const TraceContext& trace);
  void Unsubscribe(const Binary& topic, const Client& subscriber, const TraceContext& trace);
  void RemoveClient(const Client& subscriber);
  void Clear();

  /// Calls `send` for each subscriber in the order of subscription, and drops those for which it fails.
  /// `kNothingDone` when there is none. Emissions do not overlap, so all subscribers see them in one order;
  /// `send` must not use the registry.
  ResultCode Emit(const Binary& topic, const std::function<ResultCode(const Client&)>& send);

 private:
  /// What the subscriptions of one stranger hold.
  struct Holder {
    std::size_t count = 0;
    StrangerHoldings::Claim claim;
  };
  struct ClientHash {
    std::size_t operator()(const Client& client) const { return client.Hash(); }
  };

  // Under the lock.
  bool Admit(const Client& subscriber, std::size_t topicSize);
  void Release(const Client& subscriber, std::size_t topicSize);

  const std::string publisher_;
  StrangerHoldings& holdings_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Client>, std::less<>> subscribers_;  ///< No list is empty.
  /// The strangers among the subscribers; none holds nothing.
  std::unordered_map<Client, Holder, ClientHash> strangers_;
};

}  // namespace QZ
