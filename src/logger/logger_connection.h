#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <qz/log/log_provider.h>
#include <qz/node/node.h>
#include <qz/node/node_id.h>

namespace QZ {

class ContextImpl;

/// The file name of this process's program.
const std::string& GetProcessNameForLog();

/// A process's way to a logger node: a node of its own to send through, and the logger's id. Any thread.
///
/// Records sent before the logger has answered wait for it, for five seconds. A connection that fails or is
/// lost says so once on standard error, and drops everything from then on: it never reconnects.
class LoggerConnection {
 public:
  // Each gives null, after a report, when the logger cannot even be asked for.

  /// To the logger of the hypervisor that runs in `context` itself.
  static std::unique_ptr<LoggerConnection> WithinHypervisor(ContextImpl& context);
  /// To the logger of the hypervisor that `context` is a client of.
  static std::unique_ptr<LoggerConnection> ThroughHypervisor(const std::shared_ptr<ContextImpl>& context);
  static std::unique_ptr<LoggerConnection> ToUrl(const std::string& url);
  /// To a logger node of its own, which writes to a new file in the folder that the environment names.
  static std::unique_ptr<LoggerConnection> Embedded(LogLevel level);

  /// Waits for a connection that is under way and flushes it, unless `Finish` was called. Joins the node, so
  /// it must not run on the node's own thread.
  ~LoggerConnection();

  bool IsActive() const { return state_ == State::kPending || state_ == State::kConnected; }
  bool IsOwnThread() const { return node_->IsInsideCompute(); }

  /// Never waits.
  void Send(const Binary& record) { node_->SendBinary(logger_, record); }
  /// `Flush` returns once the logger has handled the earlier records, and `Sync` once it has also written
  /// them to its files; either gives up after five seconds.
  void Flush();
  void Sync();
  /// The process is ending normally: has the logger write what was sent so far, waiting five seconds at most
  /// in all, also for a connection that is under way. The destructor then waits no more.
  void Finish();

 private:
  enum class State { kPending, kConnected, kTimedOut, kClosed };
  using OwnedNode = std::unique_ptr<Node, void (*)(Node*)>;

  /// How this kind of connection words its failures.
  struct Reports {
    /// Followed by the reason.
    std::string neverConnected;
    std::string disconnected;
    /// The loss of a hypervisor's logger is news only to a process that logs as that hypervisor's client.
    bool disconnectionNeedsHostContext = false;
  };

  LoggerConnection(OwnedNode node, Reports reports) : reports_(std::move(reports)), node_(std::move(node)) {}

  static OwnedNode StartNode(Node* node, ContextImpl& context);
  static std::unique_ptr<LoggerConnection> ToPool(ContextImpl& context, std::string_view startFailure);
  /// `request` makes the id pending. Null, after reporting `refusal`, when it fails.
  static std::unique_ptr<LoggerConnection> Open(OwnedNode node, Reports reports, const std::string& refusal,
                                                const std::function<ResultCode(Node&, NodeId&)>& request);

  using Deadline = std::chrono::steady_clock::time_point;

  void OnLoggerNodeStatusChange(Status status);
  void WatchConnection();
  /// Whether the logger is connected, once a connection under way has ended or `deadline` has passed.
  bool AwaitConnection(Deadline deadline);
  void Close();
  /// False when the logger did not answer by `deadline`.
  bool Exchange(const Binary& request, std::string_view purpose, Deadline deadline);

  const Reports reports_;
  /// Held for every change of `state_`.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<State> state_ = State::kPending;
  std::atomic<bool> finished_ = false;
  /// Set by `Finish` when the logger did not answer in time: the node is then left to the end of the process.
  bool abandoned_ = false;
  NodeId logger_;
  /// Not a timer of the node, whose thread is held up for longer while it dials a silent listener.
  std::jthread watchdog_;
  OwnedNode node_;
};

}  // namespace QZ
