/*
 * Passes messages from many pushing threads to one consumer. Pushers append to incoming_ under the
 * lock; the consumer works through current_ without it and swaps the two when current_ runs out,
 * so ordinary messages cost it one lock per batch. Urgent messages have their own list, which
 * TryPop looks at first.
 */
#include "engine/input_queue.h"

namespace QZ {
namespace {

std::int64_t costOf(const QueuedMessage& message) {
  return static_cast<std::int64_t>(message.payload.GetSize()) +
         static_cast<std::int64_t>(kQueuedMessageOverhead);
}

}  // namespace

bool InputQueue::Push(const Client& sender, std::span<QueuedMessage> messages) {
  if (messages.empty()) return true;
  std::int64_t cost = 0;
  for (const QueuedMessage& message : messages) cost += costOf(message);
  // Counted before the consumer can take them.
  sender.CountUndispatched(cost);
  {
    const std::lock_guard lock(mutex_);
    if (!stopped_) {
      incoming_.Append(sender, messages);
      pushed_ += messages.size();
      // Zero marks the batch as accepted; otherwise the amount counted above is taken back below.
      cost = 0;
    }
  }
  if (cost != 0) {
    sender.CountUndispatched(-cost);
    return false;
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

  // A run used up by an earlier call is left only now. One step is enough, since Push appends no
  // empty span: with runs of 2 and 1, the third call moves on.
  if (current_.runs[currentRun_].count == 0) ++currentRun_;
  MessageBatch::Run& run = current_.runs[currentRun_];
  --run.count;
  CountPop();
  QueuedMessage& message = current_.messages[nextMessage_++];
  // Gives back what Push counted, so it must come before the payload is moved out. Urgent messages
  // are not counted at either end.
  run.client.CountUndispatched(-costOf(message));
  return Entry{run.client, std::move(message)};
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
  // Still empty when the message seen above is an urgent one, pushed since TryPop looked; a later
  // call takes it.
  return !current_.Empty();
}

void InputQueue::Trim() {
  hasSpareMemory_ = false;
  current_.Trim();
  const std::lock_guard lock(mutex_);
  incoming_.Trim();
}

}  // namespace QZ
