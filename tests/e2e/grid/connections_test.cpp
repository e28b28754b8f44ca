#include <array>
#include <future>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/node/message_balancer.h>

#include "grid_fixture.h"
#include "support/child_process.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::StartsWith;

TEST(GridConnections, IdWrittenOnOneHypervisorIsReadOnAnyOther) {
  std::array<HypervisorProcess, 3> grid;
  // In this order no two of them have the same number for the third.
  link(grid[0], {&grid[2]});
  link(grid[1], {&grid[0]});
  link(grid[1], {&grid[2]});
  ChildProcess worker(namedWorker("w", "W"), grid[2].ClientVariables());
  GridClient writer(grid[0]);
  const NodeId original = writer->Select("w");
  const std::string name = writer->AskName(original);
  ASSERT_THAT(name, StartsWith("W "));
  ASSERT_TRUE(waitForNodes(grid[1], "w", 1));

  for (const HypervisorProcess& hypervisor : grid) {
    BinaryWriter bytes;
    ASSERT_EQ(bytes.WriteNodeId(original), kOk);
    GridClient reader(hypervisor);
    NodeId copy;
    ASSERT_EQ(BinaryReader(bytes.CreateBinary()).ReadNodeId(copy, *reader), kOk);
    EXPECT_EQ(reader->AskName(copy), name);
  }
}

TEST(GridConnections, BalancerReachesMembersOnBothSides) {
  std::array<HypervisorProcess, 3> grid;
  std::array<const HypervisorProcess*, 3> byPort{&grid[0], &grid[1], &grid[2]};
  std::ranges::sort(byPort, {}, &HypervisorProcess::Port);
  NodesLauncher lower{Context(byPort[0]->Port())};
  NodesLauncher higher{Context(byPort[2]->Port())};
  auto* early = new RecordingNode("w");
  ASSERT_TRUE(lower.Launch(*early) && early->events.WaitFor("OnHypervisorConnect"));
  link(*byPort[1], {byPort[0], byPort[2]});

  GridClient client(*byPort[1]);
  NodePool pool;
  MessageBalancer balancer;
  ASSERT_EQ(client->Connect("w", pool), kOk);
  ASSERT_EQ(pool.CreateMessageBalancer(balancer), kOk);
  auto* late = new RecordingNode("w");
  ASSERT_TRUE(higher.Launch(*late));
  EXPECT_TRUE(waitUntil([&] {
    for (int i = 0; i < 10; ++i) balancer.SendText("job");
    return balancer.WaitAll() == kOk && !early->Texts().empty() && !late->Texts().empty();
  }));
}

TEST(GridConnections, NodeComesFreeHoweverItsDistantUserGoes) {
  HypervisorProcess a(inTestMode());
  HypervisorProcess b(providing({namedWorkerPool(
      "w", "B",
      R"("maxNumConnectionsPerNode":1,"maxNumberOfNodesForThisHypervisor":1,"timeoutInSeconds":600)")}));
  link(a, {&b});
  GridClient local(b);
  const std::string name = GridClient(a).NameOf("w");
  ASSERT_THAT(name, StartsWith("B "));
  const auto localGetsIt = [&] {
    const NodeId id = local->Select("w");
    const bool served = local->AskName(id) == name;
    id.Close();
    return served;
  };
  EXPECT_TRUE(localGetsIt()) << "after its user has ended";

  // B reserves the node for a request that A no longer has.
  RawPeer user(a.Port());
  user.Declare("user");
  b.Process().Signal(SIGSTOP);
  user.Send(members(R"({"_":"closeId","pool":"w","id":-1})").Add("uniqueId", user.SendSelection("w")));
  ASSERT_TRUE(user.Receive("id!").Exist("status"));
  b.Process().Signal(SIGCONT);
  ASSERT_EQ(countHypervisors(b), 2);
  EXPECT_TRUE(localGetsIt()) << "after its user has changed its mind";

  ASSERT_TRUE(user.Select("w"));
  kill(a);
  EXPECT_TRUE(localGetsIt()) << "after its user's hypervisor has died";
}

TEST(GridConnections, ConfirmingADeclinedOfferLinksNobody) {
  const HypervisorOptions confirming = inTestMode({.variables = {{"QZC_IDS_WITH_SELECTED", "1"}}});
  HypervisorProcess a(confirming);
  HypervisorProcess b(confirming);
  link(a, {&b});
  RawPeer worker(b.Port());
  worker.Declare("w");
  RawPeer user(a.Port());
  user.Declare("user");
  ASSERT_TRUE(waitForNodes(a, "w", 1) && waitForNodes(b, "user", 1));

  // B makes its offer after the user has changed its mind, and hears the worker before it hears A.
  b.Process().Signal(SIGSTOP);
  user.Send(members(R"({"_":"closeId","pool":"w","id":-1})").Add("uniqueId", user.SendSelection("w")));
  ASSERT_TRUE(user.Receive("id!").Exist("status"));
  ASSERT_EQ(countHypervisors(a), 2);
  a.Process().Signal(SIGSTOP);
  b.Process().Signal(SIGCONT);
  worker.Send(JSON::JOStream(worker.Receive("id?")).Add("_", "id!"));
  worker.Sync();
  a.Process().Signal(SIGCONT);

  // A link that nobody holds is never taken down, and would be mistaken for that of the next selection.
  RawPeer last(b.Port());
  last.Declare("last");
  ASSERT_TRUE(waitForNodes(a, "last", 1));
  EXPECT_FALSE(worker.HasReceived("listen?") || user.HasReceived("listen?"));
}

TEST(GridConnections, LateReportOfALostConnectionSparesTheNextOne) {
  const HypervisorOptions listening = inTestMode({.variables = {{"QZC_REMOVE_CONNECTION", "1"}}});
  std::array<HypervisorProcess, 2> grid{HypervisorProcess(listening), HypervisorProcess(listening)};
  link(grid[0], {&grid[1]});

  // The hypervisors' ports decide who listens, so both ways round.
  for (const int home : {0, 1}) {
    const std::string pool = "w" + std::to_string(home);
    RawPeer worker(grid[home].Port());
    worker.Declare(pool, members(R"({"listen":[{"type":2,"port":9000,"onlyLocal":true}]})"));
    RawPeer user(grid[1 - home].Port());
    user.Declare("user", members(R"({"listen":[{"type":2,"port":9001,"onlyLocal":true}]})"));
    ASSERT_TRUE(waitForNodes(grid[1 - home], pool, 1));
    user.SendSelection(pool, members(R"({"uniqueId":7})"));
    const std::string name = user.Receive("id!").ReadStdString("uniqueName");
    ASSERT_TRUE(waitUntil([&] { return user.HasReceived("connect!") || worker.HasReceived("connect!"); }));

    const auto usersAfterLossOf = [&](const std::string& lost) {
      worker.Send(JSON::JOStream().Add("_", "connectionRemoved").Add("uniqueName", lost));
      worker.Sync();
      return grid[home].NodesOf(pool).at(0).ReadObjects("clients").size();
    };
    EXPECT_EQ(usersAfterLossOf(std::string(name).replace(name.find("/7/"), 3, "/6/")), 1U);
    EXPECT_EQ(usersAfterLossOf(name), 0U);
  }
}

/// Six clients, two at each hypervisor of a grid, take turns at its two nodes.
QZ_ROLE(TakeTurnsAtFewNodes) {
  const HypervisorOptions options = providing({namedWorkerPool(
      "w", "W",
      R"("maxNumConnectionsPerNode":1,"maxNumberOfNodesForThisHypervisor":1,"timeoutInSeconds":600)")});
  HypervisorProcess a(options);
  HypervisorProcess b(options);
  HypervisorProcess c(inTestMode());
  link(a, {&b});
  link(c, {&a, &b});

  constexpr int kRounds = 15;
  std::vector<std::future<int>> served;
  for (const HypervisorProcess* home : {&a, &a, &b, &b, &c, &c}) {
    served.push_back(std::async(std::launch::async, [home] {
      GridClient client(*home);
      int rounds = 0;
      for (; rounds < kRounds; ++rounds) {
        const NodeId id = client->Select("w");
        if (client->AskName(id).empty()) break;
        id.Close();
      }
      return rounds;
    }));
  }
  for (std::future<int>& rounds : served) EXPECT_EQ(rounds.get(), kRounds);
  // Ten seconds after a confirmation a node reports that the peer is gone, which takes another switch to
  // hear.
  for (HypervisorProcess* each : {&a, &b, &c})
    EXPECT_EQ(countInOutput(*each, "ERROR"), countInOutput(*each, R"("connectionRemoved")"));
  EXPECT_LE(countLaunches(a) + countLaunches(b), 2);
  return testing::Test::HasFailure();
}

/// The parameter is a compatibility switch, or empty.
class GridTraffic : public testing::TestWithParam<std::string> {};

// The clients read the switches once per process, so they play a role in a process that has had them from
// its start, as the hypervisors have.
TEST_P(GridTraffic, ManyClientsTakeTurnsAtFewNodes) {
  Variables switches;
  if (!GetParam().empty()) switches.emplace(GetParam(), "1");
  const Outcome outcome = run(role("TakeTurnsAtFewNodes"), switches);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.output;
}

INSTANTIATE_TEST_SUITE_P(Compatibility, GridTraffic,
                         testing::Values("", "QZC_REDIRECT_CLOSEID", "QZC_IDS_WITH_SELECTED"));

// Here a close travels by way of the worker and a node forgets a closed peer at once, so the end of the old
// link can reach the client after the worker's hypervisor has connected the two again.
INSTANTIATE_TEST_SUITE_P(AllSwitches, GridTraffic, testing::Values("QZC_ALL"));

}  // namespace
}  // namespace QZ
