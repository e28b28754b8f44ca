// Real hypervisors whose pools launch programs that never become their nodes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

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

std::string slowPool(const std::string& name, const std::string& joins, double delay,
                     const std::string& members) {
  return launchedPool(
      name, joinCommandLine(role("SlowWorker", {"-pool", joins, "-delay", std::to_string(delay)})), members);
}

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

TEST_F(UnjoinedLaunch, IsReportedOnceAndEndedAtThePoolsTimeOutWhileSlowWorkersAreServed) {
  constexpr char kTimeout[] = R"("timeoutInSeconds":3,"maxNumberOfNodesForThisHypervisor":1)";
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({launchedPool("sleepy", "/bin/sleep 600", kTimeout),
                                   slowPool("other", "elsewhere", 0, kTimeout),
                                   slowPool("slow", "slow", 1.5, kTimeout)}),
       .variables = quickLoop()});
  const NodeId slow = Select(hypervisor, "slow");
  Select(hypervisor, "sleepy");
  Select(hypervisor, "other");
  const int sleeper = WaitForLaunch(hypervisor, "sleepy");
  const int stray = WaitForLaunch(hypervisor, "other");

  for (const auto& [pool, pid] : {std::pair{"sleepy", sleeper}, std::pair{"other", stray}}) {
    SCOPED_TRACE(pool);
    const std::string report = "(pid=" + std::to_string(pid) + ") launched for the pool " + pool +
                               " has not joined it within 3 seconds";
    ASSERT_TRUE(hypervisor.WaitForOutput(report));
    EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(pid); }));
    EXPECT_TRUE(waitUntil([&] {
      const std::vector<JSON::JIStream> nodes = hypervisor.NodesOf(pool);
      return nodes.empty() || nodes[0].ReadInt32("pid") != pid;
    }));
    EXPECT_EQ(countOf(hypervisor.Process().Output(), "(pid=" + std::to_string(pid) + ")"), 1U);
  }
  EXPECT_TRUE(waitForStatus(slow, Status::kConnected));
  EXPECT_THAT(hypervisor.Process().Output(), Not(HasSubstr("launched for the pool slow")));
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
