#include "auth/validation_pool.h"

#include "platform/thread.h"

namespace QZ {

ValidationPool::~ValidationPool() { Stop(); }

bool ValidationPool::Submit(Key connection, Job job) {
  const std::lock_guard lock(mutex_);
  if (stopped_) return false;
  Connection& entry = connections_[connection];
  if (entry.waiting.size() >= kMaxWaitingPerConnection) return false;
  entry.waiting.push_back(std::move(job));
  ++waiting_;
  if (!entry.running) QueueTurn(connection, entry);
  StartThreadIfNeeded();
  wake_.notify_one();
  return true;
}

void ValidationPool::Cancel(Key connection) {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find(connection);
  if (found == connections_.end()) return;
  Connection& entry = found->second;
  waiting_ -= entry.waiting.size();
  if (entry.hasTurn) turns_.erase(entry.turn);
  // A running job still finds its entry when it returns.
  if (entry.running) {
    entry.waiting.clear();
    entry.hasTurn = false;
  } else {
    connections_.erase(found);
  }
}

void ValidationPool::Stop() {
  std::vector<std::thread> threads;
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
    for (auto& [key, entry] : connections_) entry.waiting.clear();
    turns_.clear();
    waiting_ = 0;
    threads.swap(threads_);
  }
  wake_.notify_all();
  for (std::thread& thread : threads) thread.join();
}

std::size_t ValidationPool::CountWaiting() const {
  const std::lock_guard lock(mutex_);
  return waiting_;
}

std::size_t ValidationPool::CountRunning() const {
  const std::lock_guard lock(mutex_);
  return running_;
}

/// Under the lock. A thread is added while more connections wait for their turn than threads are idle, up to
/// the bound.
void ValidationPool::StartThreadIfNeeded() {
  if (turns_.size() <= idle_ || threads_.size() >= kMaxRunning) return;
  threads_.emplace_back([this] { Serve(); });
  Platform::nameThread(threads_.back(), threadName_);
}

/// Under the lock.
void ValidationPool::QueueTurn(Key key, Connection& connection) {
  if (connection.hasTurn || connection.waiting.empty()) return;
  connection.turn = turns_.insert(turns_.end(), key);
  connection.hasTurn = true;
}

void ValidationPool::Serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopped_ || !turns_.empty(); });
    --idle_;
    if (stopped_) return;

    const Key key = turns_.front();
    turns_.pop_front();
    Connection& entry = connections_.at(key);
    entry.hasTurn = false;
    entry.running = true;
    Job job = std::move(entry.waiting.front());
    entry.waiting.pop_front();
    --waiting_;
    ++running_;

    lock.unlock();
    job();
    // Whatever it held goes before the lock is taken again.
    job = nullptr;
    lock.lock();
    Finish(key);
  }
}

/// Under the lock: the connection's next job, if any, queues behind the others' turns.
void ValidationPool::Finish(Key key) {
  --running_;
  const auto found = connections_.find(key);
  if (found == connections_.end()) return;
  Connection& entry = found->second;
  entry.running = false;
  if (entry.waiting.empty() || stopped_) {
    connections_.erase(found);
  } else {
    QueueTurn(key, entry);
    wake_.notify_one();
  }
}

}  // namespace QZ
