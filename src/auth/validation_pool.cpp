#include "auth/validation_pool.h"

#include <utility>

#include "platform/thread.h"

namespace QZ {

ValidationPool::~ValidationPool() { Stop(); }

bool ValidationPool::Submit(Key connection, const std::string& source, Job job) {
  const std::lock_guard lock(mutex_);
  if (stopped_) return false;
  Connection& entry = connections_[connection];
  if (entry.waiting.empty() && !entry.running) entry.source = source;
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
  DropTurn(entry);
  // A running job still finds its entry when it returns.
  if (entry.running) {
    entry.waiting.clear();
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
    for (auto& [key, entry] : connections_) entry.hasTurn = false;
    sources_.clear();
    turns_.clear();
    ready_ = 0;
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
  if (ready_ <= idle_ || threads_.size() >= kMaxRunning) return;
  threads_.emplace_back([this] { Serve(); });
  Platform::nameThread(threads_.back(), threadName_);
}

/// Under the lock.
void ValidationPool::QueueTurn(Key key, Connection& connection) {
  if (connection.hasTurn || connection.waiting.empty()) return;
  Source& source = sources_[connection.source];
  if (source.ready.empty()) source.turn = turns_.insert(turns_.end(), connection.source);
  connection.turn = source.ready.insert(source.ready.end(), key);
  connection.hasTurn = true;
  ++ready_;
}

/// Under the lock.
void ValidationPool::DropTurn(Connection& connection) {
  if (!std::exchange(connection.hasTurn, false)) return;
  --ready_;
  const auto found = sources_.find(connection.source);
  found->second.ready.erase(connection.turn);
  if (!found->second.ready.empty()) return;
  turns_.erase(found->second.turn);
  sources_.erase(found);
}

/// Under the lock, with a turn queued.
ValidationPool::Key ValidationPool::TakeTurn() {
  const auto found = sources_.find(turns_.front());
  turns_.pop_front();
  Source& source = found->second;
  const Key key = source.ready.front();
  source.ready.pop_front();
  --ready_;
  if (source.ready.empty()) {
    sources_.erase(found);
  } else {
    source.turn = turns_.insert(turns_.end(), found->first);
  }
  return key;
}

void ValidationPool::Serve() {
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopped_ || !turns_.empty(); });
    --idle_;
    if (stopped_) return;

    const Key key = TakeTurn();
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
