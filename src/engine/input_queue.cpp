#include "engine/input_queue.h"

namespace QZ {

bool InputQueue::Push(const Client& sender, std::span<QueuedMessage> messages) {
  if (messages.empty()) return true;
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return false;
    incoming_.Append(sender, messages);
    pushed_ += messages.size();
  }
  notifier_.Notify();
  return true;
}

bool InputQueue::PushFront(const Client& sender, QueuedMessage& message) {
  {
    const std::lock_guard lock(mutex_);
    if (stopped_) return false;
    urgent_.emplace_back(sender, std::move(message));
    hasUrgent_ = true;
    ++pushed_;
  }
  notifier_.Notify();
  return true;
}

void InputQueue::Stop() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  notifier_.Notify();
}

std::optional<InputQueue::Entry> InputQueue::TryPop() {
  if (hasUrgent_) return PopUrgent();
  if (nextMessage_ == current_.messages.size() && !Refill()) return std::nullopt;

  if (current_.runs[currentRun_].count == 0) ++currentRun_;
  MessageBatch::Run& run = current_.runs[currentRun_];
  --run.count;
  CountPop();
  return Entry{run.client, std::move(current_.messages[nextMessage_++])};
}

InputQueue::Entry InputQueue::PopUrgent() {
  urgentSender_.reset();
  const std::lock_guard lock(mutex_);
  urgentSender_ = std::move(urgent_.back().first);
  Entry entry{*urgentSender_, std::move(urgent_.back().second)};
  urgent_.pop_back();
  hasUrgent_ = !urgent_.empty();
  CountPop();
  return entry;
}

bool InputQueue::Refill() {
  urgentSender_.reset();
  current_.Clear();
  nextMessage_ = currentRun_ = 0;
  if (!HasMessages()) return false;
  const std::lock_guard lock(mutex_);
  std::swap(current_, incoming_);
  hasSpareMemory_ = hasSpareMemory_ || current_.IsLarge();
  return !current_.Empty();
}

void InputQueue::Trim() {
  hasSpareMemory_ = false;
  current_.Trim();
  const std::lock_guard lock(mutex_);
  incoming_.Trim();
}

}  // namespace QZ
