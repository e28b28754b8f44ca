#include "engine/pre_queue.h"

#include <utility>
#include <vector>

#include "engine/input_queue.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

/// No real message has the trace flag once it is queued.
constexpr std::uint64_t kStandIn = HeaderWord::SetTrace(HeaderWord::Make(true, HeaderType::kOnDisconnection));

}  // namespace

bool PreQueue::Keep(const Client& sender, QueuedMessage& message) {
  const std::lock_guard lock(mutex_);
  if (allReleased_ || sender.IsClosing()) return false;
  Kept& kept = kept_[sender];
  const std::size_t size = message.payload.GetSize();
  if (sender.IsWebSocket() && kept.bytes + size > StrangerBounds::kOnDisconnectionBytes) {
    if (kept.messages.empty()) kept_.erase(sender);
    return true;
  }
  kept.bytes += size;
  kept.messages.push_back({message.header, std::move(message.payload)});
  return true;
}

void PreQueue::Exchange(const Client& sender, QueuedMessage& message) {
  const std::lock_guard lock(mutex_);
  const auto entry = kept_.find(sender);
  if (entry == kept_.end() || !(allReleased_ || sender.IsClosing())) return;
  std::deque<QueuedMessage>& messages = entry->second.messages;
  if (message.header != kStandIn) messages.push_back(std::move(message));
  message = std::move(messages.front());
  messages.pop_front();
  if (messages.empty()) kept_.erase(entry);
}

void PreQueue::ReleasePreQueued(const Client& sender) {
  const std::lock_guard lock(mutex_);
  if (const auto entry = kept_.find(sender); entry != kept_.end()) Release(sender, entry->second);
}

void PreQueue::ReleaseAllPreQueued() {
  const std::lock_guard lock(mutex_);
  allReleased_ = true;
  for (auto& [sender, kept] : kept_) Release(sender, kept);
}

void PreQueue::Release(const Client& sender, Kept& kept) {
  if (std::exchange(kept.released, true)) return;
  std::vector<QueuedMessage> standIns(kept.messages.size(), {kStandIn});
  input_.Push(sender, standIns);
}

}  // namespace QZ
