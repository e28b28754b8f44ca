// Real hypervisor processes that launch real workers.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>
#include <thread>

#include <qz/core/environment.h>
#include <qz/qz.h>

#include "support/hypervisor_process.h"
#include "support/named_node.h"
#include "support/raw_peer.h"
#include "support/recording_node.h"
#include "system/command_line.h"
#include "system/processes.h"

namespace QZ::Testing {
namespace {

using testing::HasSubstr;
using testing::Not;

/// A worker of the pool "work" whose name is its pid and its `QZ_NODE_INDEX`. With "-linger" the process
/// outlives the node.
QZ_ROLE(PoolWorker) {
  // The value follows its option, so "-id" must never be the last argument. Without it the
  // identifier is empty.
  const auto option = std::ranges::find(arguments, "-id");
  const auto settings = NodeSettings().SetIdentifier(option == arguments.end() ? "" : option[1]);
  NodesLauncher launcher{Context()};
  try {
    // The name reads like "4711 work:3": the pid comes first, so `User::AskPid` can take it with
    // `atoi`, which stops at the space.
    NamedNode::Launch(launcher, "work", std::to_string(getPid()) + " " + getEnvAsString("QZ_NODE_INDEX"),
                      settings);
  } catch (const std::runtime_error&) {
    return 0;  // The hypervisor has begun to stop.
  }
  launcher.WaitAll();
  // By now the node has ended, so only the bare process is left, for twice the patience of the
  // tests.
  if (std::ranges::count(arguments, "-linger") != 0) std::this_thread::sleep_for(2 * kPatience);
  return 0;
}

/// Takes memory, up to 2 GiB, when it is asked anything, and only then answers.
class Glutton final : public Node {
 public:
  Glutton() : Node("glutton") {}

  using Node::OnText;
  ResultCode OnText(const StringView&, Channel& channel) override {
    // 256 blocks of 8 MiB make the 2 GiB. A limit of 300 MiB is passed at the 38th block (38 * 8 =
    // 304), and the pauses spread the growth over at least 2.5 seconds.
    for (int i = 0; i < 256; ++i) {
      // Filling the block writes to every page, so the memory is really used and not merely
      // reserved. `meals_` keeps each block, so nothing is given back between two rounds.
      meals_.emplace_back(size_t{8} << 20, 'x');
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return channel.AnswerText("survived");
  }

 private:
  std::vector<std::string> meals_;
};

QZ_ROLE(GluttonWorker) {
  NodesLauncher launcher{Context()};
  if (!launcher.Launch(*new Glutton)) return 1;
  return launcher.WaitAll();
}

// `members` are further JSON members of the pool's description, and `arguments` reach the role,
// which looks for "-id" and "-linger" among them.
std::string workPool(const std::string& members = {}, const Arguments& arguments = {}) {
  return launchedPool("work", joinCommandLine(role("PoolWorker", arguments)) + " <QZ_OPTIONS>", members);
}

/// Shortens the supervision period to half a second.
Variables quickLoop() { return {{"MKQTE_PID", std::to_string(getPid())}}; }

bool ends(int pid) {
  return waitUntil([&] { return !isProcessAlive(pid); });
}

/// A client with a node of its own.
class User {
 public:
  // `node_` is launched through `launcher_`, so `launcher_` has to stay declared before it:
  // members are initialised in the order of their declaration.
  explicit User(const Context& context) : launcher_(context), node_(NamedNode::Launch(launcher_, "user")) {}
  explicit User(const HypervisorProcess& hypervisor) : User(Context(hypervisor.Port())) {}

  // Each selection replaces `worker_`, which `AskName` and `Close` act on. The result refers to
  // that member, so a test that needs an id beyond the next selection has to copy it.
  const NodeId& Select(const Criterion& criterion = {}, const std::string& pool = "work") {
    return worker_ = node_.Select(pool, criterion);
  }
  std::string AskName() { return node_.AskName(worker_); }
  /// 0 when the worker does not answer.
  int AskPid() { return std::atoi(AskName().c_str()); }
  // Waits for the worker's answer, unlike `Select`, which may return while the selection is still
  // pending. An answer "4711 work:3" gives 4711, an empty one 0.
  int SelectPid(const Criterion& criterion = {}) {
    Select(criterion);
    return AskPid();
  }
  void Close() { worker_.Close(); }

 private:
  NodesLauncher launcher_;
  NamedNode& node_;
  NodeId worker_;
};

// A selection returns before the hypervisor has necessarily queued it, so tests wait here before
// they rely on a request being in the queue.
bool hasQueuedRequest(const HypervisorProcess& hypervisor) {
  return waitUntil([&] {
    return std::ranges::any_of(hypervisor.NodesOf("user"),
                               [](const JSON::JIStream& node) { return node.Exist("pendingConnections"); });
  });
}

/// Waits until that many workers without an identifier are ready for a client.
std::set<int> readyWorkers(const HypervisorProcess& hypervisor, size_t count,
                           const std::set<int>& except = {}) {
  std::set<int> pids;
  EXPECT_TRUE(waitUntil([&] {
    // Every poll counts afresh; otherwise a worker that has since ended or been taken would stay
    // in the set.
    pids.clear();
    for (const JSON::JIStream& node : hypervisor.NodesOf("work")) {
      // A worker counts once it has started, as long as it has no identifier, is not marked
      // unavailable and serves no client.
      const bool ready = node.Exist("start") && !node.Exist("identifier") && !node.Exist("unavailable") &&
                         node.ReadObjects("clients").empty();
      if (ready && !except.contains(node.ReadInt32("pid"))) pids.insert(node.ReadInt32("pid"));
    }
    // The count must match exactly, so surplus workers fail the wait as well. A count of 0 is met
    // by the first poll that sees no ready worker.
    return pids.size() == count;
  }));
  return pids;
}

TEST(OnDemand, EachClientGetsAWorkerOfItsOwn) {
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({workPool(R"("timeoutInSeconds":0)"), echoPool()}), .webSocket = true});
  EXPECT_EQ(run({"echo_client", "hi"}, hypervisor.ClientVariables()).output, "hi\n");

  User local(hypervisor);
  local.Select();
  // The answer proves that the worker is connected, so the hypervisor's list can be read right
  // after it without polling.
  const std::string name = local.AskName();
  const std::vector<JSON::JIStream> workers = hypervisor.NodesOf("work");
  ASSERT_EQ(workers.size(), 1U);
  EXPECT_EQ(name, std::to_string(workers[0].ReadInt32("pid")) +
                      " work:" + std::to_string(workers[0].ReadInt32("id")));

  User web{Context(hypervisor.WebSocketAddress(), /*secure=*/false)};
  const int second = web.SelectPid();
  EXPECT_NE(second, 0);
  // Asking the local client again also shows that its worker is still there after the second
  // client got one.
  EXPECT_NE(second, local.AskPid());
  web.Close();
  // With a time-out of 0 the worker does not stay idle for another client: it ends once its only
  // one has closed.
  EXPECT_TRUE(ends(second));
}

TEST(OnDemand, AnIdleWorkerIsReusedUntilItsTimeOut) {
  HypervisorProcess hypervisor({.settings = provisioningOf({workPool(R"("timeoutInSeconds":2)")})});
  User first(hypervisor);
  User second(hypervisor);
  const int pid = first.SelectPid();
  first.Close();
  // The hypervisor must have seen the close before the second client selects; otherwise the worker
  // would still count as taken and a new one could be launched.
  ASSERT_EQ(readyWorkers(hypervisor, 1), std::set{pid});
  EXPECT_EQ(second.SelectPid(), pid);
  // The worker serves a client again, so no time-out may be running for it.
  EXPECT_FALSE(hypervisor.NodesOf("work").at(0).Exist("timeout"));

  second.Close();
  EXPECT_TRUE(ends(pid));
  EXPECT_TRUE(waitUntil([&] { return hypervisor.NodesOf("work").empty(); }));
  // An end by time-out is expected, so it must not be reported like a process that exited by
  // itself.
  EXPECT_THAT(hypervisor.Process().Output(), Not(HasSubstr("has exited")));
}

TEST(OnDemand, AFullPoolQueuesAndPassesItsWorkerOn) {
  HypervisorProcess hypervisor(
      {.settings =
           provisioningOf({workPool(R"("maxNumberOfNodesForThisHypervisor":1,"timeoutInSeconds":600)")})});
  User first(hypervisor);
  User second(hypervisor);
  User hasty(hypervisor);
  const int pid = first.SelectPid();
  ASSERT_NE(pid, 0);

  const NodeId waiting = second.Select();
  // The second client has to be in the queue before the first one closes, or the hasty client's
  // refusal would not be tested beside a waiting request.
  ASSERT_TRUE(hasQueuedRequest(hypervisor));
  EXPECT_TRUE(waitForStatus(hasty.Select(Criterion::NoQueuing()), Status::kClosed));
  EXPECT_EQ(waiting.GetStatus(), Status::kPending);
  first.Close();
  // No new selection is made: the pending one has been given the worker that the first client
  // released.
  EXPECT_EQ(second.AskPid(), pid);

  second.Close();
  // A request that refuses to queue is closed if the only worker is still busy, so its release has
  // to be visible first.
  readyWorkers(hypervisor, 1);
  EXPECT_EQ(hasty.SelectPid(Criterion::NoQueuing()), pid);
}

TEST(OnDemand, SelectionsOfOneIdentifierReachOneProcess) {
  for (const char* members : {"", R"("minNumberOfAvailableNodesForThisHypervisor":1)"}) {
    SCOPED_TRACE(members);
    HypervisorProcess hypervisor({.settings = provisioningOf({workPool(members)})});
    const std::set<int> spares = readyWorkers(hypervisor, *members ? 1 : 0);
    User first(hypervisor);
    User second(hypervisor);
    // Both selections are made before either worker is asked, so the second one may arrive while
    // the process for "a" is still starting.
    first.Select(Criterion::Identifier("a"));
    second.Select(Criterion::Identifier("a"));
    const int pid = first.AskPid();
    ASSERT_NE(pid, 0);
    EXPECT_EQ(second.AskPid(), pid);
    // 0 would mean that no worker answered, so excluding both values demands a live worker in
    // another process.
    EXPECT_THAT(User(hypervisor).SelectPid(Criterion::Identifier("b")), Not(testing::AnyOf(0, pid)));

    if (spares.empty()) continue;
    // The spare itself has taken the identifier; no process was launched for it beside the spare.
    EXPECT_EQ(spares, std::set{pid});
    // Leaving out the old spare makes this wait for its replacement.
    readyWorkers(hypervisor, 1, spares);
  }
}

TEST(OnDemand, AMinimumIsStartedUnaskedAndRestored) {
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({workPool(R"("minNumberOfNodesForThisHypervisor":2)")})});
  const std::set<int> first = readyWorkers(hypervisor, 2);
  EXPECT_EQ(hypervisor.Command("killProcesses", {"-pool", "work"}).exitCode, 0);
  // The killed workers are left out, so this waits for two new processes and can't be satisfied by
  // a list that still shows the old ones.
  readyWorkers(hypervisor, 2, first);
  for (const int pid : first) {
    EXPECT_FALSE(isProcessAlive(pid));
    EXPECT_TRUE(hypervisor.WaitForOutput("force killed the process " + role("").front() +
                                         " (pid=" + std::to_string(pid)));
  }
  // The minimum is restored without overshooting it.
  EXPECT_EQ(hypervisor.NodesOf("work").size(), 2U);
}

TEST(OnDemand, AWorkerThatCannotStartFailsOnlyItsRequest) {
  const TempDir tools;
  // This script comes first in the $PATH, so the "boxed" pool runs it instead of a real container
  // engine and gets its exit code 125.
  tools.WriteScript("podman", "exit 125");
  const std::string quitter = tools.WriteScript("quitter", "exit 3");
  // Written as a plain file, not as a script, so it exists but lacks the permission to execute.
  const std::string unexecutable = tools.Write("unexecutable", "#!/bin/sh\n");
  const std::string single = R"("maxNumberOfNodesForThisHypervisor":1)";
  HypervisorProcess hypervisor(
      {.settings = provisioningOf(
           {workPool(), launchedPool("missing", "no_such_program -x", single),
            launchedPool("absent", "/no/such/program -x", single),
            launchedPool("unexecutable", unexecutable + " -x", single),
            launchedPool("unexecutableOnPath", "unexecutable -x", single),
            launchedPool("quits", quitter, single),
            launchedPool("boxed", "", single + R"(,"launcher":{"docker":"worker","dockerImage":"image"})")}),
       .variables = {{"PATH", tools.Path() + ":" + getEnvAsString("PATH")}}});
  User user(hypervisor);

  // In the raw strings `\n` is a backslash and an n, which is how the hypervisor's output shows
  // the line break inside a message.
  const std::pair<std::string, std::string> failures[] = {
      {"missing", R"(The hypervisor can't execute 'no_such_program -x'\nIt was not found in the $PATH: )" +
                      tools.Path()},
      {"absent",
       R"(The hypervisor can't execute '/no/such/program -x'\nThere is no such file: /no/such/program)"},
      {"unexecutable", "The hypervisor can't execute '" + unexecutable + R"( -x'\nThe file )" + unexecutable +
                           " is not executable"},
      {"unexecutableOnPath",
       R"(The hypervisor can't execute 'unexecutable -x'\nIt was found in the $PATH as )" + unexecutable +
           ", which is not executable"},
      {"quits", R"(has exited with rc=3\nCommand line: )" + quitter},
      {"boxed", R"(has exited with rc=125\nCommand line: podman run --name )"},
  };
  for (const auto& [pool, error] : failures) {
    SCOPED_TRACE(pool);
    // Had the first failure kept the pool's only place, the second request would wait for ever.
    EXPECT_TRUE(waitForStatus(user.Select({}, pool), Status::kClosed));
    EXPECT_TRUE(waitForStatus(user.Select(Criterion::Identifier("a"), pool), Status::kClosed));
    EXPECT_TRUE(hypervisor.WaitForOutput(error)) << hypervisor.Process().Output();
    EXPECT_TRUE(hypervisor.NodesOf(pool).empty());
  }
  // The failures of the other pools have not kept this one from launching its worker.
  EXPECT_NE(user.SelectPid(), 0);
}

TEST(OnDemand, AWorkerThatOutgrowsItsLimitIsEnded) {
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({workPool(), launchedPool("glutton", joinCommandLine(role("GluttonWorker")),
                                                            R"("hardMemoryLimitInMBForPool":300)")})});
  User bystander(hypervisor);
  const int pid = bystander.SelectPid();
  User user(hypervisor);
  const NodeId glutton = user.Select({}, "glutton");
  // The question must reach a connected worker, because the worker only starts to take memory when
  // it is asked.
  ASSERT_TRUE(waitForStatus(glutton, Status::kConnected));
  // The worker is killed before it can answer "survived", so the waiting question comes back
  // empty.
  EXPECT_EQ(user.AskName(), "");
  EXPECT_TRUE(waitForStatus(glutton, Status::kClosed));
  EXPECT_TRUE(hypervisor.WaitForOutput("was killed at its memory limit of 300 MiB\\nCommand line: "));
  // The same pid as before shows that the limit of one pool cost no worker of another.
  EXPECT_EQ(bystander.AskPid(), pid);
}

TEST(OnDemand, WorkersEndWithAKilledHypervisorWhosePortIsFreeAgain) {
  const ReservedPort port;
  // Both hypervisors get the same options, and so the same port.
  const HypervisorOptions options{
      .settings = provisioningOf({workPool(R"("minNumberOfNodesForThisHypervisor":2)")}),
      .port = port.Number()};
  HypervisorProcess killed(options);
  const std::set<int> workers = readyWorkers(killed, 2);
  User user(killed);
  ASSERT_TRUE(workers.contains(user.SelectPid()));
  ::kill(killed.Process().Pid(), SIGKILL);
  // SIGKILL leaves the hypervisor no chance to stop its workers, so they have to end by
  // themselves.
  for (const int pid : workers) EXPECT_TRUE(ends(pid));
  killed.Process().Wait();

  const HypervisorProcess successor(options);
  EXPECT_NE(User(successor).SelectPid(), 0);
}

TEST(Respawn, EndsAtTheFifthFailureWhichTheStopReports) {
  HypervisorProcess hypervisor({.variables = quickLoop()});
  const std::string runs = hypervisor.Folder().Path("runs");
  // Each run appends one x, so the length of the file counts the launches.
  const std::string failing =
      hypervisor.Folder().WriteScript("failing", "printf x >> '" + runs + "'; exit 7");
  EXPECT_EQ(hypervisor.Command("execute", {"-respawn", failing}).exitCode, 0);
  ASSERT_TRUE(hypervisor.WaitForOutput(
      "exited 5 times in 60 seconds, with a code other than 0. Its automatic respawn is disabled to protect "
      R"(the machine\nCommand line: )" +
      failing));

  const Outcome stop = hypervisor.Command("stop", {"-waitProcesses"});
  EXPECT_EQ(stop.exitCode, 1);
  EXPECT_THAT(stop.output, HasSubstr("rc != 0"));
  // Five launches and no sixth: the respawn really ended, and the stop did not start the program
  // again.
  EXPECT_EQ(contentsOf(runs), "xxxxx");
}

TEST(FreezeAndStop, ARefusedStopLeavesNothingBehind) {
  HypervisorProcess hypervisor({.settings = provisioningOf({workPool()})});
  User user(hypervisor);
  const int pid = user.SelectPid();
  const Outcome refusal = hypervisor.Command("stopIfNoNodes", {"-waitProcesses"});
  EXPECT_EQ(refusal.exitCode, 2);
  EXPECT_THAT(refusal.output,
              HasSubstr("Hypervisor not stopped as there is still Nodes connected to it ( user work )."));

  // The report shows that the end of the last process has been handled.
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(hypervisor.WaitForOutput("has exited with rc="));
  // A new pid shows that the hypervisor still launches workers, so the refused stop has not left
  // it frozen.
  EXPECT_THAT(user.SelectPid(), Not(testing::AnyOf(0, pid)));
}

TEST(FreezeAndStop, AFrozenHypervisorLaunchesNothingUntilItIsUnfrozen) {
  HypervisorProcess hypervisor({.settings = provisioningOf({workPool()}), .variables = quickLoop()});
  EXPECT_EQ(hypervisor.Command("freeze").exitCode, 0);
  User user(hypervisor);
  user.Select();
  // Only once the request is known to be queued does an empty pool prove that the freeze holds the
  // launch back.
  ASSERT_TRUE(hasQueuedRequest(hypervisor));
  EXPECT_TRUE(hypervisor.NodesOf("work").empty());

  EXPECT_EQ(hypervisor.Command("unfreeze").exitCode, 0);
  // The request queued during the freeze is served; the client does not select again.
  EXPECT_NE(user.AskPid(), 0);
}

TEST(FreezeAndStop, ADelayedStopEndsOnceTheLastUserHasLeft) {
  HypervisorProcess hypervisor({.variables = quickLoop()});
  // Unlike a node of the library, it stays when it hears of the stop.
  RawPeer user(static_cast<uint32_t>(hypervisor.Port()));
  user.Declare("user");
  ChildProcess stop({"QZHypervisor", "stop", std::to_string(hypervisor.Port()), "-delayedTimeout", "600"});
  // The freeze shows that the stop has reached the hypervisor, so the next check can't pass merely
  // because the command has not got that far.
  ASSERT_TRUE(waitUntil([&] { return user.Ask(R"({"_":"load?"})").ReadBoolean("freeze"); }));
  // A wait of 0 ms only looks: the stop must still be held up by the connected user.
  EXPECT_EQ(stop.Wait(std::chrono::milliseconds(0)), ChildProcess::kStillRunning);

  user.Close();
  EXPECT_EQ(stop.Wait(), 0);
  EXPECT_EQ(hypervisor.Process().Wait(), 0);
}

TEST(FreezeAndStop, AStopThatWaitsForProcessesSurvivesAnUnfreeze) {
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({workPool(R"("minNumberOfNodesForThisHypervisor":1)", {"-linger"})})});
  // The worker lingers after its node has ended, so the stop finds a process that does not leave
  // in time and has to kill it.
  const int pid = *readyWorkers(hypervisor, 1).begin();
  // No new node is accepted during the stop, so the tool that unfreezes has to be there before.
  RawPeer tool(static_cast<uint32_t>(hypervisor.Port()));
  ChildProcess stop({"QZHypervisor", "stop", std::to_string(hypervisor.Port()), "-waitProcesses", "2"});
  // The unfreeze must come after the stop has frozen the hypervisor, or it would have nothing to
  // undo.
  ASSERT_TRUE(waitUntil([&] { return tool.Ask(R"({"_":"load?"})").ReadBoolean("freeze"); }));
  tool.Send(R"({"_":"freeze","status":false})");

  EXPECT_NE(hypervisor.Process().Wait(), ChildProcess::kStillRunning);
  EXPECT_THAT(hypervisor.Process().Output(), HasSubstr("force killed the process"));
  EXPECT_FALSE(isProcessAlive(pid));
  EXPECT_EQ(stop.Wait(), 1) << "a process has been killed";
}

}  // namespace
}  // namespace QZ::Testing
