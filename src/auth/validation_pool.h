#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "transport/stranger_bounds.h"

namespace QZ {

/// Runs the slow calls of logins (a CAS server's verdict, a registry lookup) beside the thread that serves
/// the peers, so that none of them waits for a remote server. Thread-safe.
///
/// Every pool of a process is a part of one set of threads, which runs at most `kMaxRunning` calls at once
/// for all of them together: a process that hosts several guarded nodes waits for no more remote calls than
/// one that hosts a single one. Each job belongs to a connection, named by a key that the pool never sees
/// reused, from a source, the network that the connection comes from. A connection has at most one job
/// running, and at most `kMaxWaitingPerConnection` waiting. Sources take turns in the order in which they
/// asked, whatever pool they asked, and so do the connections of one source, so that neither one
/// connection's flood nor the many connections of one source delay another source's login by more than one
/// job each. A job reports its result itself, by posting a message to the thread that owns the state it
/// applies to; that thread must check that the state still exists.
class ValidationPool {
 public:
  using Key = std::uint64_t;
  using Job = std::function<void()>;

  /// The calls that may wait for remote servers at once in one process, all pools together.
  static constexpr std::size_t kMaxRunning = StrangerBounds::kValidationsAtOnce;
  /// A connection's logins beyond the one that runs, which the caller refuses.
  static constexpr std::size_t kMaxWaitingPerConnection = StrangerBounds::kValidationsWaitingPerConnection;

  /// `threadName` names a thread while it runs a job of this pool.
  explicit ValidationPool(std::string_view threadName);
  /// Stops.
  ~ValidationPool();
  ValidationPool(const ValidationPool&) = delete;
  ValidationPool& operator=(const ValidationPool&) = delete;

  /// False, and `job` is dropped, when `connection` has as many waiting as it may, or once stopped.
  [[nodiscard]] bool Submit(Key connection, const std::string& source, Job job);
  /// Drops the jobs of `connection` that have not begun. One that runs goes on.
  void Cancel(Key connection);
  /// Drops what waits and returns once this pool's running jobs have. Submit fails from now on. Not from a
  /// job of this pool.
  void Stop();

  /// This pool's jobs that have not begun, and those that run.
  std::size_t CountWaiting() const;
  std::size_t CountRunning() const;

 private:
  class Threads;

  const std::shared_ptr<Threads> threads_;
  /// Tells this pool's connections from those of the others.
  const std::uint64_t pool_;
};

}  // namespace QZ
