#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

namespace QZ {

/// An unbounded queue that any thread may use, with a stop that wakes its consumer.
template <class T>
class ConcurrentQueue {
 public:
  /// When `blocking`, `Pop` waits for an element or for `Stop`.
  explicit ConcurrentQueue(bool blocking) : blocking_(blocking) {}

  /// False, with nothing queued, once the queue is stopped.
  bool Push(T element) {
    return Change([&] { elements_.push_back(std::move(element)); });
  }
  bool PushFront(T element) {
    return Change([&] { elements_.push_front(std::move(element)); });
  }

  /// Moves the first element to `element`, or sets it to `T()` when there is none. Returns false once the
  /// queue is stopped, although it still hands out what it holds.
  bool Pop(T& element) {
    // Destroying the previous value may run any code, so it waits until the lock is released.
    [[maybe_unused]] const T previous = std::exchange(element, T());
    std::unique_lock lock(mutex_);
    if (blocking_) changed_.wait(lock, [this] { return stopped_ || !elements_.empty(); });
    if (!elements_.empty()) {
      element = std::move(elements_.front());
      elements_.pop_front();
    }
    return !stopped_;
  }

  /// Stops the queue for good. False when it was stopped already.
  bool Stop() {
    return Change([this] { stopped_ = true; });
  }

  bool Empty() const { return Size() == 0; }
  std::size_t Size() const {
    const std::lock_guard lock(mutex_);
    return elements_.size();
  }

 private:
  template <class Operation>
  bool Change(Operation operation) {
    const std::lock_guard lock(mutex_);
    if (stopped_) return false;
    operation();
    // Under the lock, because the consumer may destroy the queue as soon as it sees the change.
    changed_.notify_all();
    return true;
  }

  const bool blocking_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<T> elements_;
  bool stopped_ = false;
};

namespace details {
/// A queue of opaque pointers, which it never owns.
using ConcurrentQueue = QZ::ConcurrentQueue<void*>;
}  // namespace details

}  // namespace QZ
