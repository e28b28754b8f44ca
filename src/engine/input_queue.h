#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "engine/message_batch.h"
#include "engine/waiting.h"

namespace QZ {

/// The messages that wait to be dispatched. Any thread pushes; one thread at a time is the consumer.
class InputQueue {
 public:
  struct Entry {
    /// Valid until the next `TryPop`.
    const Client& sender;
    QueuedMessage message;
  };

  /// Moves from `messages`, unless the queue is stopped: then it is false and they stay with the caller.
  bool Push(const Client& sender, std::span<QueuedMessage> messages);
  /// The same for one message, ahead of all others.
  bool PushFront(const Client& sender, QueuedMessage& message);
  /// Refuses further pushes. What is queued can still be taken.
  void Stop();

  bool IsStopped() const { return stopped_; }
  bool HasMessages() const { return GetSize() > 0; }
  std::uint64_t GetSize() const {
    const std::uint64_t popped = popped_.load(std::memory_order_acquire);
    return pushed_ - popped;
  }
  /// Notified after each push and after `Stop`.
  Notifier& GetNotifier() { return notifier_; }

  // For the consumer.

  std::optional<Entry> TryPop();
  /// Whether a burst has left memory behind, which `Trim` gives back.
  bool HasSpareMemory() const { return hasSpareMemory_; }
  void Trim();

 private:
  Entry PopUrgent();
  bool Refill();
  void CountPop() { popped_.store(popped_.load(std::memory_order_relaxed) + 1, std::memory_order_release); }

  BriefMutex mutex_;
  MessageBatch incoming_;
  std::vector<std::pair<Client, QueuedMessage>> urgent_;  ///< The last goes first.

  alignas(kCacheLineSize) std::atomic<std::uint64_t> pushed_ = 0;
  Notifier notifier_;

  alignas(kCacheLineSize) std::atomic<bool> stopped_ = false;
  std::atomic<bool> hasUrgent_ = false;

  alignas(kCacheLineSize) std::atomic<std::uint64_t> popped_ = 0;
  MessageBatch current_;
  std::size_t nextMessage_ = 0;
  std::size_t currentRun_ = 0;
  std::optional<Client> urgentSender_;
  bool hasSpareMemory_ = false;
};

}  // namespace QZ
