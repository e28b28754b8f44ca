#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "engine/client.h"
#include "node/message_balancer_impl.h"

namespace QZ {

/// The connected members of a pool, and the balanced messages that wait for one of them to be free. A member
/// is busy while one such message is out on it. Thread-safe; nothing is sent or completed under its lock.
class PoolMembers {
 public:
  /// The member counts as busy until `SendNextQueued`. False when it is a member already.
  bool Add(const Client& member);
  void Remove(const Client& member);
  std::vector<Client> GetAll() const;
  /// No member, and no message waiting for one.
  bool IsEmpty() const;
  std::optional<Client> FindFree() const;

  /// Sends `message` to the first free member and returns the result; nothing when it has to wait.
  std::optional<ResultCode> PushBalancerMessage(BalancedMessage message);
  /// Gives a busy member that has nothing out the message that has waited longest, or else frees it. So no
  /// member is free while messages wait, and they leave in order.
  void SendNextQueued(const Client& member);
  /// Completes the waiting messages as lost, and those that come later too.
  void Clear();

 private:
  std::optional<Client> FindFreeLocked() const;
  std::optional<BalancedMessage> TakeNextOrFree(const Client& member);

  mutable std::mutex mutex_;
  std::vector<Client> members_;
  std::deque<BalancedMessage> queued_;
  bool cleared_ = false;
};

}  // namespace QZ
