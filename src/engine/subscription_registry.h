#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <qz/core/result_code.h>

#include "engine/client.h"

namespace QZ {

class Binary;
class TraceContext;

/// Who is subscribed to which of the owner's topics. Topics are compared as bytes. Thread-safe.
class SubscriptionRegistry {
 public:
  /// `publisher` is the owner's name, for the log.
  explicit SubscriptionRegistry(std::string publisher) : publisher_(std::move(publisher)) {}

  /// Both do nothing when the subscription already is as asked.
  void Subscribe(const Binary& topic, const Client& subscriber, const TraceContext& trace);
  void Unsubscribe(const Binary& topic, const Client& subscriber, const TraceContext& trace);
  void RemoveClient(const Client& subscriber);
  void Clear();

  /// Calls `send` for each subscriber in the order of subscription, and drops those for which it fails.
  /// `kNothingDone` when there is none. Emissions do not overlap, so all subscribers see them in one order;
  /// `send` must not use the registry.
  ResultCode Emit(const Binary& topic, const std::function<ResultCode(const Client&)>& send);

 private:
  const std::string publisher_;
  std::mutex mutex_;
  std::map<std::string, std::vector<Client>, std::less<>> subscribers_;  ///< No list is empty.
};

}  // namespace QZ
