#include <gmock/gmock.h>

#include <cstdio>

#include "support/child_process.h"
#include "support/named_node.h"
#include "support/recording_node.h"
#include "support/test_hypervisor.h"

namespace QZ::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

QZ_ROLE(WorkerStartedByHand) {
  NodesLauncher launcher{Context(std::stoi(arguments[0]))};
  NamedNode::Launch(launcher, "worker", "apart");
  std::puts("ready");
  launcher.WaitAll();
  return 0;
}

class RunningWorkers : public ::testing::Test {
 protected:
  /// How the only worker is connected to each of its clients.
  std::vector<std::string> WorkerConnections() {
    std::vector<std::string> kinds;
    for (const JSON::JIStream& peer : hypervisor.NodesOf("worker").at(0).ReadObjects("clients")) {
      kinds.push_back(peer.ReadStdString("type"));
    }
    return kinds;
  }

  Arguments WorkerCommand() { return role("WorkerStartedByHand", {std::to_string(hypervisor.Port())}); }
  Context OverWebSocket() {
    return Context("ws://127.0.0.1:" + std::to_string(hypervisor.WebSocketPort()), false);
  }

  TestHypervisor hypervisor{R"({"usage":["p*"]})"};
  NodesLauncher launcher{hypervisor.GetContext()};
  NamedNode& client = NamedNode::Launch(launcher, "client", "c");
};

TEST_F(RunningWorkers, OneOfTheSameProcessIsReachedThroughABuffer) {
  NamedNode::Launch(launcher, "worker", "near");
  const NodeId worker = client.Select("worker");
  EXPECT_EQ(client.AskName(worker), "near");
  EXPECT_THAT(WorkerConnections(), ElementsAre("shared buffer"));

  worker.Close();
  EXPECT_TRUE(waitUntil([&] { return WorkerConnections().empty(); }));
  EXPECT_EQ(client.AskName(client.Select("worker")), "near");
  EXPECT_THAT(hypervisor.Errors().Lines(), IsEmpty());
}

TEST_F(RunningWorkers, OneOfAnotherProcessIsReachedThroughSharedMemoryUntilItIsKilled) {
  ChildProcess process(WorkerCommand());
  ASSERT_TRUE(process.WaitForOutput("ready"));
  const NodeId worker = client.Select("worker");
  EXPECT_EQ(client.AskName(worker), "apart");
  EXPECT_THAT(WorkerConnections(), ElementsAre("shared memory"));
  EXPECT_EQ(hypervisor.NodesOf("worker").at(0).ReadInt32("pid"), process.Pid());

  process.Signal();
  EXPECT_TRUE(waitForStatus(worker, Status::kClosed));
  EXPECT_THAT(hypervisor.NodesOf("worker"), IsEmpty());
  EXPECT_THAT(hypervisor.NodesOf("client").at(0).ReadObjects("clients"), IsEmpty());
}

TEST_F(RunningWorkers, AContainerizedOneIsReachedThroughASocket) {
  NamedNode::Launch(launcher, "worker", "boxed", NodeSettings().SetContainerized());
  EXPECT_EQ(client.AskName(client.Select("worker")), "boxed");
  EXPECT_THAT(WorkerConnections(), ElementsAre("socket"));
}

TEST_F(RunningWorkers, AWebClientKeepsItsWorkerAfterLeavingTheHypervisor) {
  NamedNode::Launch(launcher, "worker", "w");
  NodesLauncher webLauncher(OverWebSocket());
  NamedNode& web = NamedNode::Launch(webLauncher, "web");
  const NodeId worker = web.Select("worker");
  EXPECT_EQ(web.AskName(worker), "w");
  EXPECT_THAT(WorkerConnections(), ElementsAre("web socket"));

  ASSERT_TRUE(hypervisor.WaitForNodes("web", 0));
  EXPECT_TRUE(hypervisor.NodesOf("worker").at(0).ReadObjects("clients").at(0).ReadBoolean("disconnected"));
  EXPECT_EQ(web.AskName(worker), "w");

  web.Stop();
  EXPECT_TRUE(waitUntil([&] { return WorkerConnections().empty(); }));
  EXPECT_THAT(hypervisor.Errors().Lines(), IsEmpty());
}

TEST_F(RunningWorkers, ASelectionWaitsForAWorkerUntilItsTimeOut) {
  const NodeId patient = client.Select("worker");
  const NodeId impatient = client.Select("worker", Criterion::Timeout(1));
  EXPECT_TRUE(waitForStatus(impatient, Status::kClosed));
  EXPECT_EQ(patient.GetStatus(), Status::kPending);

  NamedNode::Launch(launcher, "worker", "late");
  EXPECT_EQ(client.AskName(patient), "late");
}

TEST_F(RunningWorkers, AreChosenInTurnAndCounted) {
  NamedNode::Launch(launcher, "p1", "first");
  NamedNode::Launch(launcher, "p1", "second");
  EXPECT_EQ(client.AskName(client.Select("p1")), "first");
  EXPECT_EQ(client.AskName(client.Select("p1")), "second");

  const JSON::JIStream usage = hypervisor.Ask(R"({"_":"usage?","mode":1})");
  EXPECT_EQ(usage.ReadObject("cumulativeUsage").ReadObject("").ReadObject("p1").ReadInt32("selects"), 2);
  EXPECT_EQ(client.AskName(client.Select("p1")), "first");
  EXPECT_EQ(hypervisor.Ask(R"({"_":"usage?","mode":4})")
                .ReadObject("currentSessions")
                .ReadObject("")
                .ReadInt32("p1"),
            2);
}

TEST_F(RunningWorkers, AnIdentifierNamesOneNodeOfItsPool) {
  NamedNode::Launch(launcher, "worker", "plain");
  NamedNode::Launch(launcher, "worker", "named", NodeSettings().SetIdentifier("a"));
  NamedNode::Launch(launcher, "other", "namesake", NodeSettings().SetIdentifier("a"));
  EXPECT_ANY_THROW(NamedNode::Launch(launcher, "worker", "twin", NodeSettings().SetIdentifier("a")));

  EXPECT_THAT(hypervisor.Errors().Lines(),
              ElementsAre("A node with this identifier already exists in the pool 'worker': a"));
  EXPECT_EQ(client.AskName(client.Select("worker", Criterion::Identifier("a"))), "named");
  EXPECT_EQ(client.AskName(client.Select("worker")), "plain");
}

TEST_F(RunningWorkers, ANodeCanSelectItself) {
  NodeId self;
  ASSERT_EQ(client.SelectMyself(self), kOk);
  EXPECT_EQ(client.AskName(self), "c");
  client.Stop();
  EXPECT_TRUE(hypervisor.WaitForNodes("client", 0));
}

/// The switches are read once, so each setting needs a process of its own.
QZ_ROLE(SelectCloseAndLeave) {
  TestHypervisor hypervisor;
  NodesLauncher launcher(hypervisor.GetContext());
  NamedNode& worker = NamedNode::Launch(launcher, "worker", "w", NodeSettings().SetContainerized());
  NamedNode& client = NamedNode::Launch(launcher, "client");
  const auto isUnlinked = [&] { return hypervisor.NodesOf("worker").at(0).ReadObjects("clients").empty(); };

  const NodeId first = client.Select("worker");
  EXPECT_EQ(client.AskName(first), "w");
  first.Close();
  EXPECT_TRUE(waitUntil(isUnlinked));

  const NodeId second = client.Select("worker");
  EXPECT_EQ(client.AskName(second), "w");
  worker.Stop();
  EXPECT_TRUE(waitForStatus(second, Status::kClosed));
  EXPECT_TRUE(hypervisor.WaitForNodes("worker", 0));
  EXPECT_THAT(hypervisor.Errors().Lines(), IsEmpty());
  return ::testing::Test::HasFailure();
}

TEST(CompatibilitySwitches, LeaveTheLifeOfAConnectionAsItIs) {
  for (const char* name :
       {"QZC_IDS_WITH_SELECTED", "QZC_REDIRECT_CLOSEID", "QZC_REMOVE_ORPHAN_GRAPH_NODES", "QZC_ALL"}) {
    const Outcome outcome = run(role("SelectCloseAndLeave"), {{name, "1"}});
    EXPECT_EQ(outcome.exitCode, 0) << name << '\n' << outcome.output;
  }
}

}  // namespace
}  // namespace QZ::Testing
