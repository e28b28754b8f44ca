#include "auth/validation_pool.h"

#include <condition_variable>
#include <deque>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace QZ {

/// The threads of all pools of the process, and the turns of their connections. Made by the first pool and
/// joined once the last has gone.
class ValidationPool::Threads {
 public:
  /// The process's, made afresh when no pool holds it.
  static std::shared_ptr<Threads> Get();
  /// Joins the threads; every pool has stopped by then.
  ~Threads();

  std::uint64_t AddPool(std::string_view threadName);
  void RemovePool(std::uint64_t pool);
  bool Submit(std::uint64_t pool, Key connection, const std::string& source, Job job);
  void Cancel(std::uint64_t pool, Key connection);
  void Stop(std::uint64_t pool);
  std::size_t CountWaiting(std::uint64_t pool) const;
  std::size_t CountRunning(std::uint64_t pool) const;

 private:
  /// A connection of one pool: keys of different pools may be equal.
  struct Name {
    bool operator==(const Name&) const = default;
    std::uint64_t pool;
    Key key;
  };
  struct HashName {
    std::size_t operator()(const Name& name) const {
      return std::hash<Key>()(name.key) ^ (std::hash<std::uint64_t>()(name.pool) << 1);
    }
  };
  struct Connection {
    std::string source;
    std::deque<Job> waiting;
    bool running = false;
    /// Its place among the ready connections of its source while it has a job waiting and none running.
    std::list<Name>::iterator turn;
    bool hasTurn = false;
  };
  /// A source that has connections ready, and is in `turns_`.
  struct Source {
    std::list<Name> ready;
    std::list<std::string>::iterator turn;
  };
  struct Pool {
    std::string threadName;
    std::size_t waiting = 0;
    std::size_t running = 0;
    bool stopped = false;
  };

  void Serve();
  void StartThreadIfNeeded();
  void QueueTurn(const Name& name, Connection& connection);
  void DropTurn(Connection& connection);
  /// The connection whose turn has come, whose source queues again behind the others if it has more.
  Name TakeTurn();
  void Finish(const Name& name);

  mutable std::mutex mutex_;  ///< Guards what follows.
  std::condition_variable wake_;
  /// Signalled whenever a job has returned.
  std::condition_variable finished_;
  std::unordered_map<std::uint64_t, Pool> pools_;
  std::uint64_t lastPool_ = 0;
  std::unordered_map<Name, Connection, HashName> connections_;
  std::unordered_map<std::string, Source> sources_;
  std::list<std::string> turns_;
  /// The connections of all sources that wait for their turn.
  std::size_t ready_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

std::shared_ptr<ValidationPool::Threads> ValidationPool::Threads::Get() {
  static std::mutex mutex;
  static std::weak_ptr<Threads> current;
  const std::lock_guard lock(mutex);
  std::shared_ptr<Threads> threads = current.lock();
  if (!threads) current = threads = std::make_shared<Threads>();
  return threads;
}

ValidationPool::Threads::~Threads() {
  {
    const std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  wake_.notify_all();
  for (std::thread& thread : threads_) thread.join();
}

std::uint64_t ValidationPool::Threads::AddPool(std::string_view threadName) {
  const std::lock_guard lock(mutex_);
  pools_[++lastPool_].threadName = threadName;
  return lastPool_;
}

void ValidationPool::Threads::RemovePool(std::uint64_t pool) {
  const std::lock_guard lock(mutex_);
  pools_.erase(pool);
}

bool ValidationPool::Threads::Submit(std::uint64_t pool, Key connection, const std::string& source, Job job) {
  const std::lock_guard lock(mutex_);
  Pool& owner = pools_.at(pool);
  if (owner.stopped) return false;
  const Name name{pool, connection};
  Connection& entry = connections_[name];
  if (entry.waiting.empty() && !entry.running) entry.source = source;
  if (entry.waiting.size() >= kMaxWaitingPerConnection) return false;
  entry.waiting.push_back(std::move(job));
  ++owner.waiting;
  if (!entry.running) QueueTurn(name, entry);
  StartThreadIfNeeded();
  wake_.notify_one();
  return true;
}

void ValidationPool::Threads::Cancel(std::uint64_t pool, Key connection) {
  const std::lock_guard lock(mutex_);
  const auto found = connections_.find({pool, connection});
  if (found == connections_.end()) return;
  Connection& entry = found->second;
  pools_.at(pool).waiting -= entry.waiting.size();
  DropTurn(entry);
  // A running job still finds its entry when it returns.
  if (entry.running) {
    entry.waiting.clear();
  } else {
    connections_.erase(found);
  }
}

void ValidationPool::Threads::Stop(std::uint64_t pool) {
  std::unique_lock lock(mutex_);
  Pool& owner = pools_.at(pool);
  owner.stopped = true;
  owner.waiting = 0;
  for (auto entry = connections_.begin(); entry != connections_.end();) {
    Connection& connection = entry->second;
    if (entry->first.pool != pool) {
      ++entry;
      continue;
    }
    DropTurn(connection);
    connection.waiting.clear();
    entry = connection.running ? std::next(entry) : connections_.erase(entry);
  }
  // The jobs may use what their pool's owner is about to destroy.
  finished_.wait(lock, [&owner] { return owner.running == 0; });
}

std::size_t ValidationPool::Threads::CountWaiting(std::uint64_t pool) const {
  const std::lock_guard lock(mutex_);
  return pools_.at(pool).waiting;
}

std::size_t ValidationPool::Threads::CountRunning(std::uint64_t pool) const {
  const std::lock_guard lock(mutex_);
  return pools_.at(pool).running;
}

/// Under the lock. A thread is added while more connections wait for their turn than threads are idle, up to
/// the bound.
void ValidationPool::Threads::StartThreadIfNeeded() {
  if (ready_ <= idle_ || threads_.size() >= kMaxRunning) return;
  threads_.emplace_back([this] { Serve(); });
}

/// Under the lock.
void ValidationPool::Threads::QueueTurn(const Name& name, Connection& connection) {
  if (connection.hasTurn || connection.waiting.empty()) return;
  Source& source = sources_[connection.source];
  if (source.ready.empty()) source.turn = turns_.insert(turns_.end(), connection.source);
  connection.turn = source.ready.insert(source.ready.end(), name);
  connection.hasTurn = true;
  ++ready_;
}

/// Under the lock.
void ValidationPool::Threads::DropTurn(Connection& connection) {
  if (!std::exchange(connection.hasTurn, false)) return;
  --ready_;
  const auto found = sources_.find(connection.source);
  found->second.ready.erase(connection.turn);
  if (!found->second.ready.empty()) return;
  turns_.erase(found->second.turn);
  sources_.erase(found);
}

/// Under the lock, with a turn queued.
ValidationPool::Threads::Name ValidationPool::Threads::TakeTurn() {
  const auto found = sources_.find(turns_.front());
  turns_.pop_front();
  Source& source = found->second;
  const Name name = source.ready.front();
  source.ready.pop_front();
  --ready_;
  if (source.ready.empty()) {
    sources_.erase(found);
  } else {
    source.turn = turns_.insert(turns_.end(), found->first);
  }
  return name;
}

void ValidationPool::Threads::Serve() {
  std::string threadName;
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    wake_.wait(lock, [this] { return stopped_ || !turns_.empty(); });
    --idle_;
    if (stopped_) return;

    const Name name = TakeTurn();
    Connection& entry = connections_.at(name);
    entry.hasTurn = false;
    entry.running = true;
    Job job = std::move(entry.waiting.front());
    entry.waiting.pop_front();
    Pool& owner = pools_.at(name.pool);
    --owner.waiting;
    ++owner.running;
    const bool renamed = threadName != owner.threadName;
    if (renamed) threadName = owner.threadName;

    lock.unlock();
    if (renamed) Platform::nameCurrentThread(threadName);
    job();
    // Whatever it held goes before the lock is taken again.
    job = nullptr;
    lock.lock();
    Finish(name);
  }
}

/// Under the lock: the connection's next job, if any, queues behind the others' turns.
void ValidationPool::Threads::Finish(const Name& name) {
  Pool& owner = pools_.at(name.pool);
  --owner.running;
  finished_.notify_all();
  const auto found = connections_.find(name);
  if (found == connections_.end()) return;
  Connection& entry = found->second;
  entry.running = false;
  if (entry.waiting.empty() || owner.stopped) {
    connections_.erase(found);
  } else {
    QueueTurn(name, entry);
    wake_.notify_one();
  }
}

ValidationPool::ValidationPool(std::string_view threadName)
    : threads_(Threads::Get()), pool_(threads_->AddPool(threadName)) {}

ValidationPool::~ValidationPool() {
  Stop();
  threads_->RemovePool(pool_);
}

bool ValidationPool::Submit(Key connection, const std::string& source, Job job) {
  return threads_->Submit(pool_, connection, source, std::move(job));
}

void ValidationPool::Cancel(Key connection) { threads_->Cancel(pool_, connection); }

void ValidationPool::Stop() { threads_->Stop(pool_); }

std::size_t ValidationPool::CountWaiting() const { return threads_->CountWaiting(pool_); }

std::size_t ValidationPool::CountRunning() const { return threads_->CountRunning(pool_); }

}  // namespace QZ
