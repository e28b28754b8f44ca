// Nodes and a real hypervisor under the compatibility switches. Those are read once per process, so each
// scenario is a role.

#include <cstdio>
#include <ostream>

#include <qz/core/clock.h>

#include "node/node_fixture.h"
#include "support/hypervisor_process.h"
#include "support/named_node.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;

NodeId selectWatched(Node& client, StringView poolName, const Journal& changes,
                     const Criterion& criterion = {}) {
  NodePool pool;
  NodeId id = watchedId(changes);
  client.Connect(poolName, pool);
  EXPECT_EQ(pool.Select(id, criterion), kOk);
  return id;
}

QZ_ROLE(ContainerizedWorker) {
  NodesLauncher launcher{Context()};
  NamedNode::Launch(launcher, "worker", "apart", NodeSettings().SetContainerized());
  std::puts("ready");
  launcher.WaitAll();
  return 0;
}

/// A hypervisor that launches "echo" nodes, and a client of it.
class Deployment {
 public:
  /// Uses a node of the pool, gives it back, and then gets it again.
  void SelectTwice(NamedNode& requester, const std::string& pool, const std::string& answer) {
    SCOPED_TRACE(pool);
    for (int round = 0; round < 2; ++round) {
      const Journal changes;
      const NodeId id = selectWatched(requester, pool, changes);
      EXPECT_EQ(requester.AskName(id), answer);
      EXPECT_EQ(id.Close(), kOk);
      EXPECT_TRUE(changes.WaitFor("closed"));
      EXPECT_THAT(changes.Lines(), ElementsAre("connected " + pool, "closed " + pool));
      EXPECT_TRUE(WaitUntilFree(pool));
    }
  }

  [[nodiscard]] bool WaitUntilFree(const std::string& pool) const {
    return waitUntil([&] { return hypervisor.NodesOf(pool).at(0).ReadObjects("clients").empty(); });
  }

  HypervisorProcess hypervisor{{.settings = provisioningOf({echoPool()}), .webSocket = true}};
  NodesLauncher launcher{Context(hypervisor.Port())};
  NamedNode& client = NamedNode::Launch(launcher, "client");
};

QZ_ROLE(SelectAndGiveBack) {
  Deployment site;
  NamedNode::Launch(site.launcher, "near", "n");
  NamedNode::Launch(site.launcher, "boxed", "b", NodeSettings().SetContainerized());
  site.SelectTwice(site.client, "near", "n");
  site.SelectTwice(site.client, "boxed", "b");

  RecordingNode* caller = new RecordingNode("caller");
  EXPECT_TRUE(site.launcher.Launch(*caller));
  const NodeId echo = selectWatched(*caller, "echo", {});
  EXPECT_EQ(caller->SendTextAndWait(echo, "hello"), kOk);
  EXPECT_THAT(caller->Texts(), ElementsAre("hello"));
  caller->Stop();
  EXPECT_TRUE(site.WaitUntilFree("echo"));
  return testing::Test::HasFailure();
}

QZ_ROLE(GiveUpWhilePending) {
  Deployment site;
  const Journal changes;
  EXPECT_EQ(selectWatched(site.client, "late", changes).Close(), kOk);
  EXPECT_TRUE(changes.WaitFor("closed"));

  NamedNode::Launch(site.launcher, "late", "l");
  site.SelectTwice(site.client, "late", "l");
  EXPECT_THAT(changes.Lines(), ElementsAre("closed late"));
  return testing::Test::HasFailure();
}

/// Over a socket: over shared memory, the switches leave the loss to the heartbeat, which takes 30 s.
QZ_ROLE(LoseAWorker) {
  Deployment site;
  ChildProcess worker(role("ContainerizedWorker"), site.hypervisor.ClientVariables());
  EXPECT_TRUE(worker.WaitForOutput("ready"));
  const Journal changes;
  EXPECT_EQ(site.client.AskName(selectWatched(site.client, "worker", changes)), "apart");
  worker.Signal();
  EXPECT_TRUE(changes.WaitFor("closed"));
  EXPECT_TRUE(waitUntil([&] { return site.hypervisor.NodesOf("worker").empty(); }));
  return testing::Test::HasFailure();
}

QZ_ROLE(ComeThroughTheWeb) {
  Deployment site;
  NamedNode::Launch(site.launcher, "first", "1");
  NamedNode::Launch(site.launcher, "second", "2");
  NodesLauncher webLauncher(Context(site.hypervisor.WebSocketAddress(), false));
  NamedNode& web = NamedNode::Launch(webLauncher, "web");

  const NodeId first = web.Select("first");
  EXPECT_EQ(web.AskName(first), "1");
  EXPECT_EQ(web.AskName(web.Select("second")), "2");
  EXPECT_EQ(web.AskName(first), "1");
  web.Stop();
  EXPECT_TRUE(site.WaitUntilFree("first") && site.WaitUntilFree("second"));
  return testing::Test::HasFailure();
}

/// Two selections of one worker share a connection, which outlives the worker's wait for the peers that the
/// hypervisor announced to it.
QZ_ROLE(ShareAConnection) {
  Deployment site;
  NamedNode& worker = NamedNode::Launch(site.launcher, "shared", "s");
  const Journal changes;
  const NodeId first = selectWatched(site.client, "shared", changes);
  const NodeId second = selectWatched(site.client, "shared", changes);
  EXPECT_EQ(site.client.AskName(first), "s");
  EXPECT_EQ(site.client.AskName(second), "s");

  MockTime clock;
  clock.FastForward(11);
  // Two rounds of the worker's loop pass its due checks, and then its hypervisor hears it again.
  EXPECT_EQ(site.client.AskName(second), "s");
  EXPECT_EQ(site.client.AskName(second), "s");
  EXPECT_EQ(worker.GetNbHypervisors(), 1);
  EXPECT_EQ(site.hypervisor.NodesOf("shared").at(0).ReadObjects("clients").size(), 1U);

  EXPECT_EQ(first.Close(), kOk);
  EXPECT_TRUE(changes.WaitFor("closed"));
  EXPECT_EQ(site.client.AskName(second), "s");
  EXPECT_EQ(second.Close(), kOk);
  EXPECT_TRUE(changes.WaitFor("closed", 2));
  EXPECT_THAT(changes.Lines(),
              ElementsAre("connected shared", "connected shared", "closed shared", "closed shared"));
  EXPECT_TRUE(site.WaitUntilFree("shared"));
  return testing::Test::HasFailure();
}

struct Switches {
  const char* name;
  Variables variables;

  friend void PrintTo(const Switches& switches, std::ostream* out) { *out << switches.name; }
};

const Switches kNoSwitch{"None", {}};
const Switches kAllSwitches{"All", {{"QZC_ALL", "1"}}};
/// Without `QZC_IDS_WITH_SELECTED` a selection is answered before its connection is made, and only then does
/// a web client drop its link.
const Switches kEarlyAnswers{"EarlyAnswers",
                             {{"QZC_AUTODISCONNECT", "1"},
                              {"QZC_CLIENT_CLOSED_IS_REMOVED", "1"},
                              {"QZC_REDIRECT_CLOSEID", "1"},
                              {"QZC_REMOVE_CONNECTION", "1"},
                              {"QZC_REMOVE_ORPHAN_GRAPH_NODES", "1"},
                              {"QZC_SURVIVE_HYPERVISOR_LOSS", "1"}}};

void expectSuccess(const char* scenario, const Switches& switches) {
  const Outcome outcome = run(role(scenario), switches.variables);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
}

class Switched : public testing::TestWithParam<Switches> {};

TEST_P(Switched, NodesAreSelectedAndGivenBack) { expectSuccess("SelectAndGiveBack", GetParam()); }
TEST_P(Switched, APendingSelectionIsWithdrawn) { expectSuccess("GiveUpWhilePending", GetParam()); }
TEST_P(Switched, AKilledWorkerClosesItsIds) { expectSuccess("LoseAWorker", GetParam()); }
TEST_P(Switched, AWebClientKeepsItsWorkers) { expectSuccess("ComeThroughTheWeb", GetParam()); }
TEST_P(Switched, SelectionsShareAConnection) { expectSuccess("ShareAConnection", GetParam()); }

INSTANTIATE_TEST_SUITE_P(Compatibility, Switched, testing::Values(kNoSwitch, kAllSwitches, kEarlyAnswers),
                         testing::PrintToStringParamName());

TEST(WebClient, ReconnectsForABalancer) {
  Deployment site;
  NamedNode::Launch(site.launcher, "first", "1");
  NamedNode::Launch(site.launcher, "second", "2");
  NodesLauncher webLauncher(Context(site.hypervisor.WebSocketAddress(), false));
  NamedNode& web = NamedNode::Launch(webLauncher, "web");
  EXPECT_EQ(web.AskName(web.Select("first")), "1");
  ASSERT_TRUE(waitUntil([&] { return site.hypervisor.NodesOf("web").empty(); }));

  NodePool pool;
  MessageBalancer balancer;
  web.Connect("second", pool);
  ASSERT_EQ(pool.CreateMessageBalancer(balancer), kOk);
  ASSERT_TRUE(waitUntil([&] { return !site.hypervisor.NodesOf("web").empty(); }));
  EXPECT_EQ(balancer.SendText("work"), kOk);
  EXPECT_EQ(balancer.WaitAll(), kOk);
}

QZ_ROLE(OutliveTheHypervisor) {
  Deployment site;
  NamedNode& worker = NamedNode::Launch(site.launcher, "worker", "w",
                                        NodeSettings().SetContainerized().SetTimeoutInSeconds(0));
  const NodeId id = site.client.Select("worker");
  EXPECT_EQ(site.client.AskName(id), "w");
  const NodeId unanswered = site.client.Select("nobody");

  site.hypervisor.Process().Signal();
  EXPECT_TRUE(waitForStatus(unanswered, Status::kClosed));
  EXPECT_TRUE(waitForStatus(site.client.Select("worker"), Status::kClosed));
  EXPECT_EQ(site.client.AskName(id), "w");

  // Nobody is left to retire the worker but itself.
  site.client.Stop();
  EXPECT_TRUE(waitUntil([&] { return worker.WasDisconnected(); }));
  return testing::Test::HasFailure();
}

TEST(AllSwitches, NodesOutliveTheirHypervisorUntilTheyAreUnused) {
  expectSuccess("OutliveTheHypervisor", kAllSwitches);
}

}  // namespace
}  // namespace QZ::Testing
