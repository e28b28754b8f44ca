#include <array>
#include <future>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/node/message_balancer.h>

#include "grid_fixture.h"
#include "support/environment.h"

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

/// The parameter is a compatibility switch, or empty.
class GridTraffic : public testing::TestWithParam<std::string> {};

TEST_P(GridTraffic, ManyClientsTakeTurnsAtFewNodes) {
  std::optional<ScopedEnv> compatibility;
  if (!GetParam().empty()) compatibility.emplace(GetParam(), "1");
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
  for (HypervisorProcess* each : {&a, &b, &c}) EXPECT_EQ(countInOutput(*each, "ERROR"), 0);
  EXPECT_LE(countLaunches(a) + countLaunches(b), 2);
}

INSTANTIATE_TEST_SUITE_P(Compatibility, GridTraffic, testing::Values("", "QZC_REDIRECT_CLOSEID"));

}  // namespace
}  // namespace QZ
