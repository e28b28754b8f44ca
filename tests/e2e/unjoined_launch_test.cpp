// Real hypervisors whose pools launch programs that never become their nodes, or become them late.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>
#include <vector>

#include <qz/qz.h>

#include "support/hypervisor_process.h"
#include "support/named_node.h"
#include "support/recording_node.h"
#include "support/wait.h"
#include "system/command_line.h"
#include "system/processes.h"

namespace QZ::Testing {
namespace {

using testing::HasSubstr;

/// A worker of the pool given after "-pool", which joins it only after "-delay" seconds.
QZ_ROLE(SlowWorker) {
  const auto option = [&](const char* name) { return *(std::ranges::find(arguments, name) + 1); };
  std::this_thread::sleep_for(std::chrono::duration<double>(std::stod(option("-delay"))));
  NodesLauncher launcher{Context()};
  try {
    NamedNode::Launch(launcher, option("-pool"), std::to_string(getPid()));
  } catch (const std::runtime_error&) {
    return 0;  // The hypervisor has begun to stop.
  }
  return launcher.WaitAll();
}

/// A launcher that starts, in a session of its own, the SlowWorker that its arguments describe, and exits 0
/// at once, before the worker has joined.
QZ_ROLE(DetachedStart) {
  const Arguments worker = role("SlowWorker", arguments);
  if (::fork() == 0) {
    ::setsid();
    std::vector<char*> argv;
    for (const std::string& argument : worker) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  return 0;
}

std::string slowPool(const std::string& name, const std::string& joins, double delay,
                     const std::string& members, const char* launcher = "SlowWorker") {
  return launchedPool(
      name, joinCommandLine(role(launcher, {"-pool", joins, "-delay", std::to_string(delay)})), members);
}

/// The least time that a launched process has to join its pool, whatever the pool's idle time-out.
constexpr std::chrono::seconds kJoinTime{60};
/// A pool that stops its idle nodes after that many seconds.
constexpr char kShortIdleTimeout[] = R"("timeoutInSeconds":3,"maxNumberOfNodesForThisHypervisor":1)";

/// Shortens the supervision period to half a second.
Variables quickLoop() { return {{"MKQTE_PID", std::to_string(getPid())}}; }

size_t countOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

class UnjoinedLaunch : public testing::Test {
 protected:
  /// The pid of the process that the pool's one vertex waits for, once it has one.
  int WaitForLaunch(HypervisorProcess& hypervisor, const std::string& pool) {
    int pid = 0;
    EXPECT_TRUE(waitUntil([&] {
      const std::vector<JSON::JIStream> nodes = hypervisor.NodesOf(pool);
      pid = nodes.size() == 1 ? nodes[0].ReadInt32("pid") : 0;
      return pid > 0;
    }));
    return pid;
  }

  NodeId Select(HypervisorProcess& hypervisor, const std::string& pool, const Criterion& criterion = {}) {
    users_.push_back(std::make_unique<NodesLauncher>(Context(hypervisor.Port())));
    return NamedNode::Launch(*users_.back(), "user").Select(pool, criterion);
  }

  std::vector<std::unique_ptr<NodesLauncher>> users_;
};

TEST_F(UnjoinedLaunch, IsReportedOnceAndEndedAfterAMinuteHoweverShortThePoolsIdleTimeOut) {
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({launchedPool("sleepy", "/bin/sleep 600", kShortIdleTimeout),
                                   slowPool("other", "elsewhere", 0, kShortIdleTimeout)}),
       .variables = quickLoop()});
  const auto start = std::chrono::steady_clock::now();
  Select(hypervisor, "sleepy");
  Select(hypervisor, "other");
  const int sleeper = WaitForLaunch(hypervisor, "sleepy");
  const int stray = WaitForLaunch(hypervisor, "other");

  // The join time, the supervision period and a margin for a busy machine.
  constexpr std::chrono::seconds kReportedWithin{75};
  for (const auto& [pool, pid] : {std::pair{"sleepy", sleeper}, std::pair{"other", stray}}) {
    SCOPED_TRACE(pool);
    const std::string report = "(pid=" + std::to_string(pid) + ") launched for the pool " + pool +
                               " has not joined it within 60 seconds. The hypervisor has ended it.";
    const auto left = kReportedWithin - (std::chrono::steady_clock::now() - start);
    ASSERT_TRUE(hypervisor.Process().WaitForOutput(
        report, std::chrono::duration_cast<std::chrono::milliseconds>(left)));
    EXPECT_GE(std::chrono::steady_clock::now() - start, kJoinTime);
    EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(pid); }));
    EXPECT_TRUE(waitUntil([&] {
      const std::vector<JSON::JIStream> nodes = hypervisor.NodesOf(pool);
      return nodes.empty() || nodes[0].ReadInt32("pid") != pid;
    }));
    EXPECT_EQ(countOf(hypervisor.Process().Output(), "(pid=" + std::to_string(pid) + ")"), 1U);
  }
}

TEST_F(UnjoinedLaunch, IsNeitherAStartThatOutlastsThePoolsIdleTimeOutNorADetachedOne) {
  // Both take 8 s, far more than the pools' idle time-out and far less than kJoinTime.
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({slowPool("slow", "slow", 8, kShortIdleTimeout),
                                   slowPool("detached", "detached", 8, kShortIdleTimeout, "DetachedStart")}),
       .variables = quickLoop()});
  NodesLauncher users{Context(hypervisor.Port())};
  NamedNode& user = NamedNode::Launch(users, "user");
  const std::pair<const char*, NodeId> workers[] = {{"slow", user.Select("slow")},
                                                    {"detached", user.Select("detached")}};
  for (const auto& [pool, worker] : workers) {
    SCOPED_TRACE(pool);
    EXPECT_TRUE(waitForStatus(worker, Status::kConnected));
    EXPECT_NE(user.AskName(worker), "");
  }
  EXPECT_THAT(hypervisor.Process().Output(), Not(HasSubstr("has not joined")));
}

TEST_F(UnjoinedLaunch, IsEndedByKillingTheProcessesOfItsPoolOnceItsRequesterHasGivenUp) {
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({launchedPool("sleepy", "/bin/sleep 600", R"("timeoutInSeconds":600)"),
                                   slowPool("other", "elsewhere", 0, R"("timeoutInSeconds":600)")}),
       .variables = quickLoop()});
  const NodeId requests[] = {Select(hypervisor, "sleepy", Criterion::Timeout(1)),
                             Select(hypervisor, "other", Criterion::Timeout(1))};
  const int sleeper = WaitForLaunch(hypervisor, "sleepy");
  const int stray = WaitForLaunch(hypervisor, "other");
  for (const NodeId& request : requests) ASSERT_TRUE(waitForStatus(request, Status::kClosed));
  ASSERT_TRUE(
      waitUntil([&] { return hypervisor.NodesOf("sleepy").empty() && hypervisor.NodesOf("other").empty(); }));

  EXPECT_EQ(hypervisor.Command("killProcesses", {"-pool", "sleepy"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(sleeper); }));
  EXPECT_TRUE(hypervisor.WaitForOutput("sleep (pid=" + std::to_string(sleeper)));
  EXPECT_TRUE(isProcessAlive(stray));

  EXPECT_EQ(hypervisor.Command("killProcesses", {"-pool", "other"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(stray); }));
}

}  // namespace
}  // namespace QZ::Testing
