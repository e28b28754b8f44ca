// The decisions of a hypervisor whose nodes are scripted. Its pools launch a program that only sleeps; a
// scripted peer then connects in that program's name.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <list>

#include <qz/core/clock.h>
#include <qz/core/environment.h>

#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "support/environment.h"
#include "support/event_recorder.h"
#include "support/hypervisor_process.h"
#include "support/test_hypervisor.h"
#include "system/processes.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::MatchesRegex;
using Adjust = std::function<void(HypervisorSettingsImpl&)>;

// With one place in the pool, a second request has to wait or be refused.
constexpr char kSingle[] = R"("maxNumberOfNodesForThisHypervisor":1)";

// A test starts the hypervisor with its own pool settings, lets peers join as clients or as
// launched workers, and moves time and supervision passes by hand.
class Scheduling : public testing::Test {
 protected:
  // Freezing comes first, so that no new process takes the place of those being killed. A test
  // that never called Start has nothing to clean up.
  ~Scheduling() override {
    if (!hypervisor_) return;
    Tell(R"({"_":"freeze","status":true})");
    Tell(R"({"_":"killProcesses"})");
  }

  /// With the pool "p". There is no supervision pass after the first, so whatever happens has another cause.
  void Start(const std::string& poolMembers, const Adjust& adjust = {}) {
    hypervisor_.emplace("{" + provisioningOf({launchedPool("p", "sleep 100", poolMembers)}) + "}",
                        [&](HypervisorSettingsImpl& settings) {
                          // The adjustment runs after this line, so a test that needs regular
                          // passes can set a shorter period.
                          settings.loopPeriodInSeconds = 1e6;
                          if (adjust) adjust(settings);
                        });
  }
  // Each message goes over a connection of its own, which keeps the answer out of the scripted
  // peers' messages.
  void Tell(std::string_view text) { hypervisor_->Connect().Request(text); }
  void RunPass() { Tell(R"({"_":"loop"})"); }

  RawPeer& Join(std::string_view pool = "client", const JSON::JOStream& declaration = {}) {
    // The container must be a list: tests hold references to earlier peers while new ones are
    // added.
    RawPeer& peer = peers_.emplace_back(hypervisor_->Port());
    peer.Declare(pool, declaration);
    return peer;
  }
  /// The nodes of "p" that have been launched and are still expected.
  std::vector<JSON::JIStream> Expected() {
    std::vector<JSON::JIStream> nodes = hypervisor_->NodesOf("p");
    // The mark "preDeclared" tells a launched node that nobody has claimed from one whose peer has
    // connected.
    std::erase_if(nodes, [](const JSON::JIStream& node) { return !node.Exist("preDeclared"); });
    return nodes;
  }
  // Waits for a launch and claims the first expected node by its index, so the peer takes the
  // place of the sleeping program.
  RawPeer& JoinAsLaunched(JSON::JOStream declaration = {}) {
    EXPECT_TRUE(waitUntil([&] { return !Expected().empty(); }));
    return Join("p", declaration.Add("index", Expected().at(0).ReadInt32("id")));
  }

  // The sync makes sure that the request has been handled on return, so the order of calls is the
  // order of the queue.
  static void Ask(RawPeer& client, std::string_view criterion = "{}") {
    client.SendSelection("p", members(criterion));
    client.Sync();
  }
  // The number is fixed at 1, so this gives back what the client's first selection obtained and no
  // later one.
  static void GiveBack(RawPeer& client, const RawPeer& worker) {
    client.Send(members(R"({"_":"closeId","pool":"p","uniqueId":1})").Add("id", worker.Id()));
    client.Discard();
  }
  // Lists the reasons in the order of their events. One is logged even for a request that is then
  // left waiting, so a reason does not mean that the client got an answer.
  std::vector<std::string> Refusals() const {
    std::vector<std::string> reasons;
    for (const LoggedEvent& event : events_.Events("qzSelectRefused")) reasons.push_back(event["reason"]);
    return reasons;
  }

  // The recorder and the clock precede the hypervisor, so they exist before it starts and outlive
  // it; the peers come last and are destroyed first.
  EventRecorder events_;
  MockTime clock_;
  std::optional<TestHypervisor> hypervisor_;
  std::list<RawPeer> peers_;
};

TEST_F(Scheduling, TheOldestWaitingRequestGetsTheNodeOnceItHasAnsweredThePing) {
  Start(std::string(kSingle) + R"(,"timeoutInSeconds":600,"usage":true)");
  // The clients join in the reverse order of their requests, so serving them by id instead of by
  // waiting time would give a different result.
  RawPeer& last = Join();
  RawPeer& next = Join();
  RawPeer& quitter = Join();
  RawPeer& first = Join();
  for (RawPeer* client : {&first, &quitter, &next, &last}) Ask(*client);
  RawPeer& worker = JoinAsLaunched();
  EXPECT_EQ(first.Receive("id!").ReadInt32("id"), worker.Id());
  // Leaves while second in the queue. The node must go to the one behind, and the usage report
  // counts this request as aborted.
  quitter.Close();
  ASSERT_TRUE(hypervisor_->WaitForNodes("client", 3));
  RunPass();

  GiveBack(first, worker);
  // A returned node is not passed on until it has answered the ping.
  worker.Receive("ping");
  EXPECT_FALSE(next.HasReceived("id!"));
  worker.Send(R"({"_":"pong"})");
  EXPECT_EQ(next.Receive("id!").ReadInt32("id"), worker.Id());
  EXPECT_FALSE(last.HasReceived("id!"));
  EXPECT_THAT(hypervisor_->Connect().Request(R"({"_":"usage?","mode":1})").at(0),
              HasSubstr(R"("#aborted":1)"));

  // It is in use again, so its idle time-out is off.
  clock_.FastForward(601);
  worker.Send(members(R"({"_":"checkTimeout"})").Add("id", worker.Id()));
  EXPECT_FALSE(worker.HasReceived("stop"));
}

TEST_F(Scheduling, ThePlaceOfANodeThatStopsOrLeavesIsFilledAtOnce) {
  // With a time-out of 0 a returned node is told to stop at once.
  Start(std::string(kSingle) + R"(,"timeoutInSeconds":0)");
  RawPeer& first = Join();
  RawPeer& second = Join();
  RawPeer& third = Join();
  for (RawPeer* client : {&first, &second, &third}) Ask(*client);
  RawPeer& stopped = JoinAsLaunched();
  first.Receive("id!");

  GiveBack(first, stopped);
  stopped.Receive("stop");
  // The stopped peer is still connected, yet its place already counts as free and a new process is
  // launched for the second client. No pass is run in between.
  RawPeer& leaving = JoinAsLaunched();
  EXPECT_EQ(second.Receive("id!").ReadInt32("id"), leaving.Id());

  leaving.Close();
  const RawPeer& successor = JoinAsLaunched();
  EXPECT_EQ(third.Receive("id!").ReadInt32("id"), successor.Id());
}

TEST_F(Scheduling, SomeRequestsMayNotWait) {
  Start(kSingle, [](HypervisorSettingsImpl& settings) { settings.maxPendingRequests = 1; });
  // Takes the only place, and its launch does not use up the one pending request that is allowed.
  Ask(Join());
  RawPeer& client = Join();
  const std::string gridFull = "Impossible to spawn a new process for the pool p, the grid is full.";
  // The number of errors is the total in the log so far, not the number that this request adds.
  const auto expectRefused = [&](const char* criterion, const char* reason, size_t errors) {
    SCOPED_TRACE(criterion);
    EXPECT_EQ(client.Select("p", members(criterion)), std::nullopt);
    client.Sync();
    EXPECT_EQ(Refusals().back(), reason);
    EXPECT_EQ(hypervisor_->Errors().Count(gridFull), errors);
  };
  expectRefused(R"({"noProcess":true})", "no process creation", 0);
  expectRefused(R"({"timeout":0})", "grid full", 0);
  expectRefused(R"({"noQueuing":true})", "no queueing", 0);

  // This request may wait and fills the queue of one. The next has no such luck: it is refused,
  // and for the first time an error is logged.
  Ask(client, R"({"timeout":5})");
  EXPECT_EQ(Refusals().back(), "Pool resource has reached maximum number of nodes (1)");
  expectRefused("{}", "grid full", 1);

  // A pass before the 5 seconds are over leaves the request alone; after 6 seconds the pass
  // answers it with a failure.
  RunPass();
  EXPECT_FALSE(client.HasReceived("id!"));
  clock_.FastForward(6);
  RunPass();
  EXPECT_EQ(client.Receive("id!").ReadInt32("status"), 2);
}

TEST_F(Scheduling, AWaitingRequestIsRefusedWhenItsProcessCannotStart) {
  Start(R"("launcher":{"executable":"no_such_program"})");
  // The freeze puts the request in the queue without a launch. The attempt then comes from the
  // pass after the thaw, and its failure has to reach the waiting client.
  Tell(R"({"_":"freeze","status":true})");
  RawPeer& client = Join();
  Ask(client);
  EXPECT_THAT(Refusals(), ElementsAre("Hypervisor is freezed"));
  Tell(R"({"_":"freeze","status":false})");
  RunPass();
  EXPECT_EQ(client.Receive("id!").ReadInt32("status"), 2);
}

TEST_F(Scheduling, AMinimumThatKeepsFailingIsRetriedOncePerPass) {
  Start(R"("minNumberOfNodesForThisHypervisor":1,"launcher":{"executable":"false"})");
  for (size_t passes = 1; passes <= 2; ++passes) {
    // The program "false" exits with 1 right away. The first launch comes from the pass at the
    // start and the second from RunPass, so launches and passes stay equal; the exit alone must
    // not trigger another.
    ASSERT_TRUE(hypervisor_->Errors().WaitFor("has exited with rc=1", passes));
    EXPECT_TRUE(hypervisor_->NodesOf("p").empty());
    EXPECT_EQ(events_.Events("qzNodeAutoscaled").size(), passes);
    RunPass();
  }
}

TEST_F(Scheduling, AWorkerThatConnectsAfterTheOrderToStopIsTurnedAway) {
  Start("");
  Ask(Join());
  // The index is read before the order to stop, so the late peer claims a node that really was
  // launched.
  const int32_t index = Expected().at(0).ReadInt32("id");
  Tell(R"({"_":"stop","stopOptions":4})");
  RawPeer late = hypervisor_->Connect();
  late.SendDeclaration("p", JSON::JOStream().Add("index", index));
  EXPECT_TRUE(late.WaitUntilClosed());
}

TEST_F(Scheduling, ALaunchThatWouldOverloadTheMachineWaits) {
  // Only memory counts, and only all of it, so that a busy machine does not.
  Start(R"("ignoreOverload":false)", [](HypervisorSettingsImpl& settings) {
    settings.loadLevels.Set({}, {100}, {}, {0, 1}, false);
  });
  // The estimate exceeds any machine's memory, so it takes the load to the limit of 100%. An
  // estimate of 1 MB further down passes under the same limit.
  Ask(Join(), R"({"estimatedMemoryInMB":2000000000})");
  EXPECT_THAT(Refusals(), ElementsAre("Hypervisor is overloaded: RAM load exceeded (100% >= 100%)"));
  EXPECT_TRUE(Expected().empty());
  Ask(Join(), R"({"estimatedMemoryInMB":1})");
  EXPECT_EQ(Expected().size(), 1U);
}

TEST_F(Scheduling, ATenantGetsNoMoreNodesThanItsLimit) {
  Start("", [](HypervisorSettingsImpl& settings) { settings.maxNodesByTenant = 1; });
  const auto askFor = [&](const char* host) {
    RawPeer& client = Join();
    // The tenant is derived from the host: "one-a" and "one-b" count as the same one, "two" as
    // another.
    client.SendSelection("p", JSON::JOStream().Add("onBehalf", JSON::JOStream().Add("host", host)));
  };
  askFor("one-a");
  ASSERT_TRUE(hypervisor_->WaitForNodes("p", 1));
  askFor("one-b");
  // The second request gets no answer while it waits, so the test looks for it among the pending
  // connections of the second client.
  ASSERT_TRUE(waitUntil([&] { return hypervisor_->NodesOf("client").at(1).Exist("pendingConnections"); }));
  EXPECT_EQ(
      hypervisor_->NodesOf("client").at(1).ReadObjects("pendingConnections").at(0).ReadStdString("host"),
      "one-b");
  EXPECT_EQ(Expected().size(), 1U);
  askFor("two");
  EXPECT_TRUE(hypervisor_->WaitForNodes("p", 2));
}

TEST_F(Scheduling, ABalancerIsIntroducedToPresentAndLaterNodes) {
  Start("");
  // One node is there before the balancer and another joins after it; both are asked to listen
  // without having been selected one by one.
  RawPeer& present = Join("other");
  RawPeer& balancer = Join();
  balancer.Send(R"({"_":"connect?","pool":"other","balancer":true})");
  present.Receive("listen?");
  Join("other").Receive("listen?");

  balancer.Close();
  ASSERT_TRUE(hypervisor_->WaitForNodes("client", 0));
  // Once the balancer has left, a new node must not be introduced to it any more.
  EXPECT_FALSE(Join("other").HasReceived("listen?"));
}

TEST_F(Scheduling, TheLoadAddsThePoolsBacklogToItsFill) {
  Start(R"("maxNumberOfNodesForThisHypervisor":10)");
  for (int i = 0; i < 5; ++i) Join("p");
  // The freeze keeps the two requests below from being served by a launch.
  Tell(R"({"_":"freeze","status":true})");
  Ask(Join());
  Ask(Join());
  const JSON::JIStream load = hypervisor_->Ask(R"({"_":"load?"})");
  // Five nodes of ten give 0.5, and the two waiting requests add 0.2.
  EXPECT_DOUBLE_EQ(load.ReadDouble("nodesLoad"), 0.7);
  EXPECT_TRUE(load.ReadBoolean("freeze"));
  EXPECT_TRUE(load.ReadBoolean("hasNodes"));
}

TEST_F(Scheduling, AContainerIsKnownByItsToolAndNoPidOfAnotherNamespaceIsSignalled) {
  const TempDir tools;
  tools.WriteScript("podman", R"(echo "$*" > "$0.arguments"; exec sleep 100)");
  tools.WriteScript("docker", R"(echo "$*" > "$0.arguments")");
  const ScopedEnv path("PATH", tools.Path() + ":" + getEnvAsString("PATH"));
  Start(R"("timeoutInSeconds":0,"forceKill":true,"launcher":{"docker":"worker -x","dockerImage":"image"})",
        [](HypervisorSettingsImpl& settings) {
          settings.containerRegistry = "images.test/";
          // Replaces the fixture's endless period: the forced removal below has to come from
          // passes that run by themselves.
          settings.loopPeriodInSeconds = 0.05;
        });
  // A real process whose pid the container reports as its own. Inside a container that number
  // belongs to another namespace, so the hypervisor must not signal it here.
  ChildProcess namesake({"sleep", "100"});
  const auto inContainer = JSON::JOStream().Add("containerized", true).Add("pid", namesake.Pid());

  RawPeer& client = Join();
  Ask(client);
  const int32_t tool = Expected().at(0).ReadInt32("pid");
  // Once the process is called sleep, the script has passed its echo, so the file of arguments is
  // complete.
  ASSERT_TRUE(waitUntil([&] {
    std::string name;
    return getProcessName(tool, name) && name.ends_with("sleep");
  }));
  const std::string arguments = tools.Read("podman.arguments");
  EXPECT_THAT(arguments,
              MatchesRegex("run --name .{25} --env QZ_NODE_INDEX --network=host images.test/image worker -x "
                           "--containerized -hp .*" +
                           std::to_string(hypervisor_->Port()) + "\n"));

  RawPeer& worker = JoinAsLaunched(inContainer);
  client.Receive("id!");
  GiveBack(client, worker);
  worker.Receive("stop");
  worker.Sync();
  // The worker was told to stop but stays connected. After 301 seconds the hypervisor removes the
  // container by name, with docker, and does not touch the reported pid.
  clock_.FastForward(301);
  // The size of the literal is 11 as it includes the terminating zero, which makes up for the
  // space after "--name". The 25 characters from there are the container's name.
  const std::string container = arguments.substr(std::size("run --name"), 25);
  EXPECT_TRUE(waitUntil([&] { return tools.Read("docker.arguments") == "rm --force " + container + "\n"; }));

  Join("p", inContainer);
  // This node is not in a container and reports the pid of the test itself, which would not
  // survive being killed by that number.
  Join("p", JSON::JOStream().Add("pid", getPid()));
  Tell(R"({"_":"killProcesses","pools":["p"]})");
  EXPECT_FALSE(isProcessAlive(tool));
  EXPECT_TRUE(isProcessAlive(namesake.Pid()));
  // One forced kill is logged, and the checks above show that it was the tool and not the
  // namesake.
  EXPECT_EQ(hypervisor_->Errors().Count("force killed the process"), 1U);
}

}  // namespace
}  // namespace QZ::Testing
