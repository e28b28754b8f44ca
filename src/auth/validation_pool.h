#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace QZ {

/// Runs the slow calls of logins (a CAS server's verdict, a registry lookup) beside the thread that serves
/// the peers, so that none of them waits for a remote server. Thread-safe.
///
/// Each job belongs to a connection, named by a key that is never reused, from a source, the network that
/// the connection comes from. A connection has at most one job running, and at most
/// `kMaxWaitingPerConnection` waiting; the process runs at most `kMaxRunning` at once. Sources take turns in
/// the order in which they asked, and so do the connections of one source, so that neither one connection's
/// flood nor the many connections of one source delay another source's login by more than one job each. A job
/// reports its result itself, by posting a message to the thread that owns the state it applies to; that
/// thread must check that the state still exists.
class ValidationPool {
 public:
  using Key = std::uint64_t;
  using Job = std::function<void()>;

  /// The calls that may wait for remote servers at once in one process.
  static constexpr std::size_t kMaxRunning = 16;
  /// A connection's logins beyond the one that runs, which the caller refuses.
  static constexpr std::size_t kMaxWaitingPerConnection = 1;

  /// `threadName` names the threads, which start on first use.
  explicit ValidationPool(std::string_view threadName) : threadName_(threadName) {}
  /// Stops and joins.
  ~ValidationPool();
  ValidationPool(const ValidationPool&) = delete;
  ValidationPool& operator=(const ValidationPool&) = delete;

  /// False, and `job` is dropped, when `connection` has as many waiting as it may, or once stopped.
  [[nodiscard]] bool Submit(Key connection, const std::string& source, Job job);
  /// Drops the jobs of `connection` that have not begun. One that runs goes on.
  void Cancel(Key connection);
  /// Drops what waits and joins the threads, once the running jobs have returned. Submit fails from now on.
  void Stop();

  /// Jobs that have not begun, and jobs that run.
  std::size_t CountWaiting() const;
  std::size_t CountRunning() const;

 private:
  struct Connection {
    std::string source;
    std::deque<Job> waiting;
    bool running = false;
    /// Its place among the ready connections of its source while it has a job waiting and none running.
    std::list<Key>::iterator turn;
    bool hasTurn = false;
  };
  /// A source that has connections ready, and is in `turns_`.
  struct Source {
    std::list<Key> ready;
    std::list<std::string>::iterator turn;
  };

  void Serve();
  void StartThreadIfNeeded();
  void QueueTurn(Key key, Connection& connection);
  void DropTurn(Connection& connection);
  /// The connection whose turn has come, whose source queues again behind the others if it has more.
  Key TakeTurn();
  void Finish(Key key);

  const std::string threadName_;

  mutable std::mutex mutex_;  ///< Guards what follows.
  std::condition_variable wake_;
  std::unordered_map<Key, Connection> connections_;
  std::unordered_map<std::string, Source> sources_;
  std::list<std::string> turns_;
  /// The connections of all sources that wait for their turn.
  std::size_t ready_ = 0;
  std::size_t waiting_ = 0;
  std::size_t running_ = 0;
  std::size_t idle_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace QZ
