/*
 * Times how long new workers take from their selection to their first answer, against starting and
 * ending as many `QZHypervisor help` processes. Every round selects workers, checks that none
 * served twice, closes them, and waits until their processes and their entries at the hypervisor
 * are gone, so that the next round cannot reuse one. The answers arrive in a callback that counts
 * them under a mutex, while the measuring thread waits for the full count.
 */
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include <qz/qz.h>

#include "bench.h"
#include "support/hypervisor_process.h"
#include "support/locations.h"
#include "support/wait.h"

namespace QZ::Bench {
namespace {

using namespace Testing;

/// Runs `QZHypervisor help` that many times at once, with nothing in between.
void runHelp(int count) {
  const std::string program = binPath("QZHypervisor");
  // The list must end with a null pointer. The casts are needed only for the signature, as
  // posix_spawn does not change the strings.
  char* const arguments[] = {const_cast<char*>(program.c_str()), const_cast<char*>("help"), nullptr};
  posix_spawn_file_actions_t silence;
  ::posix_spawn_file_actions_init(&silence);
  ::posix_spawn_file_actions_addopen(&silence, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&silence, STDOUT_FILENO, STDERR_FILENO);

  std::vector<pid_t> pids(static_cast<size_t>(count));
  for (pid_t& pid : pids) {
    // The result is itself the error number, so it is compared with zero and not with -1.
    if (::posix_spawn(&pid, program.c_str(), &silence, nullptr, arguments, environ) != 0)
      throw std::runtime_error("QZHypervisor does not start");
  }
  ::posix_spawn_file_actions_destroy(&silence);
  // Waits only once all have been started, so that they run side by side. Any exit code is
  // accepted; only an end by a signal counts as a crash.
  for (const pid_t pid : pids) {
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
      throw std::runtime_error("QZHypervisor has crashed");
  }
}

class Caller final : public Node {
 public:
  Caller() : Node("caller") {}

  /// Selects that many workers at once, and returns when each has answered.
  std::vector<NodeId> Call(int count) {
    NodePool pool;
    if (failed(Connect("echo", pool))) throw std::runtime_error("there is no pool");
    std::vector<NodeId> workers(static_cast<size_t>(count));
    // Sends every message before waiting for any answer, so the workers can start in parallel.
    for (NodeId& worker : workers) {
      if (failed(pool.Select(worker, Criterion())) || failed(SendText(worker, "hello")))
        throw std::runtime_error("the selection has failed");
    }
    std::unique_lock lock(mutex_);
    // Answers may arrive before this wait begins. The predicate is checked first, so they are not
    // missed.
    if (!answered_.wait_for(lock, kPatience, [&] { return answers_ == count; }))
      throw std::runtime_error("a worker has not answered");
    // Reset under the lock, as the next call counts from zero again.
    answers_ = 0;
    return workers;
  }

 private:
  using Node::OnText;
  ResultCode OnText(const StringView&, Channel&) override {
    const std::lock_guard lock(mutex_);
    ++answers_;
    answered_.notify_one();
    return kOk;
  }

  std::mutex mutex_;
  std::condition_variable answered_;
  int answers_ = 0;
};

/// Takes turns with the yardstick, so that both meet the same noise. Every round begins with an empty pool.
void compare(const std::string& work, const HypervisorProcess& hypervisor, Caller& caller, int count,
             int rounds) {
  std::vector<double> ours;
  std::vector<double> help;
  for (int round = 0; round < rounds; ++round) {
    std::vector<NodeId> workers;
    ours.push_back(secondsOf([&] { workers = caller.Call(count); }) * 1e3);
    const std::vector<JSON::JIStream> nodes = hypervisor.NodesOf("echo");
    // Two selections that share a worker would leave fewer nodes than selections, and the round
    // would not have timed `count` starts.
    if (nodes.size() != workers.size()) throw std::runtime_error("a worker has been used twice");

    for (const NodeId& worker : workers) worker.Close();
    for (const JSON::JIStream& node : nodes) {
      // Signal 0 delivers nothing and only tests whether the process still exists.
      if (!waitUntil([&] { return ::kill(node.ReadInt32("pid"), 0) != 0; }))
        throw std::runtime_error("a worker has not ended");
    }
    // The end of a process and the removal of its node are separate events, so both are awaited.
    if (!waitUntil([&] { return hypervisor.NodesOf("echo").empty(); }))
      throw std::runtime_error("a node has stayed");
    help.push_back(secondsOf([&] { runHelp(count); }) * 1e3);
  }
  report({work, "ms", median(ours),
          count == 1 ? "QZHypervisor help" : fmt::format("{} x QZHypervisor help", count), median(help),
          atMost(5), fmt::format("p90 {:.1f} against {:.1f}", percentile(ours, 0.9), percentile(help, 0.9))});
}

}  // namespace

QZ_BENCH_GROUP(launch) {
  const HypervisorProcess hypervisor({.settings = provisioningOf({echoPool(R"("timeoutInSeconds":0)")})});
  NodesLauncher launcher{Context(hypervisor.Port())};
  auto& caller = *new Caller;
  if (!launcher.Launch(caller)) throw std::runtime_error("the hypervisor cannot be reached");

  // Bursts get fewer rounds because each starts many processes: 15 rounds of 64 are 960 workers.
  compare("select to first answer of a new worker", hypervisor, caller, 1, 200);
  compare("64 selects to the last first answer", hypervisor, caller, 64, 15);
}

}  // namespace QZ::Bench
