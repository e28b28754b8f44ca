/*
 * Opens, watches and closes a process's link to a logger node, through a node that the connection
 * owns. The factories start a node and give `Open` a request that points `logger_` at the logger.
 * The answer comes through the status callback, while a watchdog thread limits the wait. Callback,
 * watchdog and `Close` change `state_` under the mutex and wake whoever waits on `changed_`. Once
 * the state is timed out or closed, it never becomes active again.
 */
#include "logger/logger_connection.h"

#include <fmt/core.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <qz/core/environment.h>
#include <qz/logger/logger_node.h>
#include <qz/node/node_pool.h>
#include <qz/node/private_services.h>

#include "core/time_format.h"
#include "log/log_settings.h"
#include "logger/log_files.h"
#include "node/context_impl.h"
#include "node/library_node.h"
#include "system/processes.h"
#include "system/temporary_folder.h"

namespace QZ {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::chrono::milliseconds kPatience{5000};

void ReportLogError(std::string_view message) {
  constexpr int kFractionDigits = 7;
  const std::string now = formatTime(std::chrono::system_clock::now(), TimeZone::kUtc, kFractionDigits);
  std::fputs(fmt::format("[{}] [{}] [pid: {}] {}\n", now, GetProcessNameForLog(), getPid(), message).c_str(),
             stderr);
}

/// Its name keeps it from logging its own failures, which would feed themselves.
Node* newLoggerClientNode() { return new LibraryNode(fmt::format("{}client.{}", kLoggerPool, getPid())); }

std::string embeddedLogFolder() {
  if (!GetLogHomePath().empty()) return GetLogHomePath();
  const std::string testFolder = getEnvAsString("YRL_QTE_TMP");
  if (testFolder.empty()) return getTemporaryFolder();
  std::error_code error;
  // Resolves links also when the end of the path does not exist yet; on an error the folder is
  // used as given.
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(testFolder, error);
  return error ? testFolder : resolved.string();
}

}  // namespace

const std::string& GetProcessNameForLog() {
  static const std::string& name = *new std::string([] {
    std::string path;
    // Without a slash, rfind gives npos and npos + 1 is 0, so the whole path is kept;
    // /usr/bin/tool gives tool.
    return getProcessName(getPid(), path) ? path.substr(path.rfind('/') + 1) : "UNKNOWN_PROCNAME";
  }());
  return name;
}

// Opening.

std::unique_ptr<LoggerConnection> LoggerConnection::WithinHypervisor(ContextImpl& context) {
  return ToPool(context, "ERROR: Failed to launch logger node client!");
}

std::unique_ptr<LoggerConnection> LoggerConnection::ThroughHypervisor(
    const std::shared_ptr<ContextImpl>& context) {
  if (context) return ToPool(*context, "ERROR: Failed to create logger node client!");
  ReportLogError("ERROR: Logger node Context can not be nullptr!");
  return nullptr;
}

std::unique_ptr<LoggerConnection> LoggerConnection::ToPool(ContextImpl& context,
                                                           std::string_view startFailure) {
  const std::string url = context.GetHypervisorAddress();
  OwnedNode node = StartNode(newLoggerClientNode(), context);
  if (!node) {
    ReportLogError(fmt::format("{} Hypervisor URL = \"{}\"", startFailure, url));
    return nullptr;
  }
  const std::string logger = fmt::format("\"{}\" (Hypervisor URL: {})", kLoggerPool, url);
  return Open(
      std::move(node),
      {"ERROR: Failed to connect to " + logger, "ERROR: Logger node " + logger + " disconnected!", true},
      fmt::format("ERROR: Failed to connect to logger node! Hypervisor URL = \"{}\"", url),
      [](Node& client, NodeId& id) {
        NodePool pool;
        return failed(NodeImpl::Of(client).Connect(kLoggerPool, pool)) ? kFail : pool.Select(id, Criterion());
      });
}

std::unique_ptr<LoggerConnection> LoggerConnection::ToUrl(const std::string& url) {
  if (url.empty()) {
    ReportLogError("ERROR: Logger node URL can not be empty!");
    return nullptr;
  }
  // A temporary context is enough, as the started node keeps it alive.
  OwnedNode node = StartNode(newLoggerClientNode(), *CreateNoHypervisorContextImpl());
  if (!node) {
    ReportLogError(fmt::format("ERROR: Failed to create logger node client! URL = \"{}\"", url));
    return nullptr;
  }
  // `Open` calls the request before it returns, so the lambda may hold `url` by reference.
  return Open(std::move(node),
              {fmt::format("ERROR: Failed to connect to logger node at \"{}\"", url),
               fmt::format("ERROR: Logger node at \"{}\" disconnected!", url)},
              fmt::format("ERROR: Failed to connect to logger node! URL = \"{}\"", url),
              [&](Node& client, NodeId& id) { return PrivateServices::ConnectNode(client, url, id); });
}

std::unique_ptr<LoggerConnection> LoggerConnection::Embedded(LogLevel level) {
  const LoggerNodeSettings settings{
      .inProcessConnection = true,
      .level = level,
      .flushPeriodInSeconds = 0,
      .files =
          singleLogFile(embeddedLogFolder(), std::filesystem::path(GetProcessNameForLog()).stem().string())};
  ReportLogError("INFO: QZ log file: " + settings.files.begin()->first);

  OwnedNode node = StartNode(new LoggerNode(settings), *CreateNoHypervisorContextImpl());
  if (!node) {
    ReportLogError("ERROR: Failed to create embedded logger node!");
    return nullptr;
  }
  // The node is its own logger: it selects itself, and the records it sends come back to it.
  const std::string failure = "ERROR: Embedded logger node failed to connect to itself";
  return Open(std::move(node), {failure, "ERROR: Embedded logger node disconnected from itself!"},
              failure + "!",
              [](Node& logger, NodeId& id) { return logger.SelectMyself(id, SelectOptions()); });
}

/// Takes `node` over. A started node keeps its context alive.
LoggerConnection::OwnedNode LoggerConnection::StartNode(Node* node, ContextImpl& context) {
  // Owned before the start, so that a failed start still destroys the node through
  // `NodeImpl::Destroy`.
  OwnedNode owner(node, NodeImpl::Destroy);
  if (failed(NodeImpl::Of(*node).Start(context))) owner.reset();
  return owner;
}

std::unique_ptr<LoggerConnection> LoggerConnection::Open(
    OwnedNode node, Reports reports, const std::string& refusal,
    const std::function<ResultCode(Node&, NodeId&)>& request) {
  std::unique_ptr<LoggerConnection> connection(new LoggerConnection(std::move(node), std::move(reports)));
  LoggerConnection& self = *connection;
  self.finished_ = true;  // Until it is complete, there is nothing for its destructor to wait for.

  // Registered before the request, so that an early answer is not missed. The reference stays good
  // when the pointer is returned, because the object itself does not move.
  self.logger_.OnStatusChange(
      [&self](const NodeId& id, const StringView&) { self.OnLoggerNodeStatusChange(id.GetStatus()); });
  if (failed(request(*self.node_, self.logger_))) {
    ReportLogError(refusal);
    return nullptr;
  }
  // Started only once the request was accepted, so a refusal leaves no thread to join. If the
  // answer is already in, the watchdog ends at once.
  self.watchdog_ = std::jthread([&self] { self.WatchConnection(); });
  self.finished_ = false;
  return connection;
}

// The state of the connection.

void LoggerConnection::OnLoggerNodeStatusChange(Status status) {
  const std::lock_guard lock(mutex_);
  // The first end is final: a connected status after a timeout does not revive the connection, and
  // a status after `Close` reports nothing.
  if (!IsActive() || status == Status::kPending) return;

  const State previous = state_.exchange(status == Status::kConnected ? State::kConnected : State::kClosed);
  changed_.notify_all();
  if (status == Status::kConnected) return;

  if (previous == State::kPending) {
    ReportLogError(reports_.neverConnected + ": Unreachable node");
  } else if (!reports_.disconnectionNeedsHostContext || GetLogProvider() == LogProvider::kHostContext) {
    ReportLogError(reports_.disconnected);
  }
}

void LoggerConnection::WatchConnection() {
  std::unique_lock lock(mutex_);
  // `Close` also ends this wait, so the join in the destructor need not last until the timeout.
  // The lock is held from here on, so no answer can slip in before the timeout is set.
  if (changed_.wait_for(lock, kPatience, [this] { return state_ != State::kPending; })) return;

  state_ = State::kTimedOut;
  changed_.notify_all();
  ReportLogError(fmt::format("{}: Timed out after {:f}s", reports_.neverConnected,
                             std::chrono::duration<double>(kPatience).count()));
}

void LoggerConnection::Flush() { Exchange(Binary(), "flush", Clock::now() + kPatience); }

void LoggerConnection::Sync() { Exchange(makeTextBinary(""), "sync", Clock::now() + kPatience); }

bool LoggerConnection::Exchange(const Binary& request, std::string_view purpose, Deadline deadline) {
  // An inactive connection has nothing to wait for, which counts as success: `Finish` then does
  // not abandon the node.
  if (!IsActive()) return true;
  // What is left of the wait may round to nothing, which would not wait at all.
  const auto left = std::max(ceil<std::chrono::milliseconds>(deadline - Clock::now()), 1ms);
  // Only kAborted counts as no answer in time; other results, failures included, return true.
  if (node_->SendBinaryAndWaitWithTimeout(logger_, request, static_cast<int>(left.count())) != kAborted) {
    return true;
  }
  ReportLogError(fmt::format("ERROR: Failed to {} logger node messages: Connection timed out!", purpose));
  return false;
}

// Closing.

void LoggerConnection::Finish() {
  if (finished_.exchange(true)) return;
  // Events wait in the node until they are sent, and the node goes with the process.
  const Deadline deadline = Clock::now() + kPatience;
  // Both waits share one deadline: if connecting takes 2 s, the sync has 3 s left.
  if (AwaitConnection(deadline)) {
    abandoned_ = !Exchange(makeTextBinary(""), "sync", deadline);
  } else {
    // A closed link has ended, so the node can be joined. While it is pending or timed out, the
    // node may still be dialling.
    abandoned_ = state_ != State::kClosed;
  }
}

LoggerConnection::~LoggerConnection() {
  // Each of the two waits has its own five seconds here, unlike in `Finish`.
  if (!finished_ && AwaitConnection(Clock::now() + kPatience)) Flush();
  // Comes before the members go: it wakes the watchdog, whose destructor joins it, and makes the
  // callback ignore what the node reports while it shuts down.
  Close();
  if (abandoned_) {
    // The node may still be dialling a logger that never answered, or trying to hand records to one that
    // stalled, and joining it would hold the exit until it gives up. The process is ending: its threads end
    // with it.
    node_->Stop();
    static_cast<void>(node_.release());
  }
}

bool LoggerConnection::AwaitConnection(Deadline deadline) {
  std::unique_lock lock(mutex_);
  // Reports only a wait that began here; a timeout before this call was already reported by the
  // watchdog.
  if (state_ == State::kPending && (!changed_.wait_until(lock, deadline, [this] {
        return state_ != State::kPending;
      }) || state_ == State::kTimedOut)) {
    ReportLogError("ERROR: Timed out waiting for logger node connection!");
  }
  return state_ == State::kConnected;
}

void LoggerConnection::Close() {
  // Without the lock, the change could fall between a waiter's check and its sleep, and the
  // wake-up would be lost.
  const std::lock_guard lock(mutex_);
  state_ = State::kClosed;
  changed_.notify_all();
}

}  // namespace QZ
