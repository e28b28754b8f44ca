/*
 * Gives each balanced message to a free member, or queues it while there is none. A push marks the
 * member busy under the lock and sends after releasing it; `SendNextQueued` later hands that
 * member the next message or frees it. The busy mark lives on the client, while both lists and the
 * cleared flag share one mutex.
 */
#include "node/pool_members.h"

#include <algorithm>
#include <utility>

namespace QZ {

bool PoolMembers::Add(const Client& member) {
  const std::lock_guard lock(mutex_);
  if (std::find(members_.begin(), members_.end(), member) != members_.end()) return false;
  // Set before the member is listed, so that no push can pick it ahead of messages already queued.
  member.SetBusy(true);
  members_.push_back(member);
  return true;
}

void PoolMembers::Remove(const Client& member) {
  const std::lock_guard lock(mutex_);
  std::erase(members_, member);
}

std::vector<Client> PoolMembers::GetAll() const {
  const std::lock_guard lock(mutex_);
  return members_;
}

bool PoolMembers::IsEmpty() const {
  const std::lock_guard lock(mutex_);
  return members_.empty() && queued_.empty();
}

std::optional<Client> PoolMembers::FindFree() const {
  const std::lock_guard lock(mutex_);
  return FindFreeLocked();
}

std::optional<ResultCode> PoolMembers::PushBalancerMessage(BalancedMessage message) {
  std::unique_lock lock(mutex_);
  if (cleared_) {
    lock.unlock();
    std::move(message).Abandon();
    return kFail;
  }
  const std::optional<Client> member = FindFreeLocked();
  if (!member) {
    queued_.push_back(std::move(message));
    return std::nullopt;
  }
  // Marked while still locked, so that a concurrent push cannot choose the same member.
  member->SetBusy(true);
  lock.unlock();

  const ResultCode result = std::move(message).SendTo(*member);
  if (failed(result)) SendNextQueued(*member);
  return result;
}

void PoolMembers::SendNextQueued(const Client& member) {
  // A failed send moves on to the next message; the loop ends with a successful send or a freed
  // member.
  while (std::optional<BalancedMessage> next = TakeNextOrFree(member)) {
    if (succeeded(std::move(*next).SendTo(member))) return;
  }
}

void PoolMembers::Clear() {
  std::deque<BalancedMessage> abandoned;
  {
    const std::lock_guard lock(mutex_);
    cleared_ = true;
    abandoned.swap(queued_);
    members_.clear();
  }
  for (BalancedMessage& message : abandoned) std::move(message).Abandon();
}

std::optional<Client> PoolMembers::FindFreeLocked() const {
  const auto found = std::find_if(members_.begin(), members_.end(),
                                  [](const Client& member) { return member.IsAvailable(); });
  if (found == members_.end()) return std::nullopt;
  return *found;
}

std::optional<BalancedMessage> PoolMembers::TakeNextOrFree(const Client& member) {
  const std::lock_guard lock(mutex_);
  // Checking the queue and freeing the member share one lock, or a message queued in between would
  // be left waiting.
  if (queued_.empty() || member.IsClosing()) {
    member.SetBusy(false);
    return std::nullopt;
  }
  BalancedMessage next = std::move(queued_.front());
  queued_.pop_front();
  return next;
}

}  // namespace QZ
