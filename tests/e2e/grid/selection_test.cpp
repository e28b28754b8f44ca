/*
 * Selects nodes through clients of linked hypervisors and checks which process serves a request,
 * how many are launched, and what happens when a hypervisor is slow or dies. A worker's name is a
 * label and a process number, so the label shows who provided it and equal names mean the same
 * process. Several tests stop a hypervisor with SIGSTOP, so that requests or questions pile up,
 * and then let it go on or kill it. Launch counts and the search for ERROR bring out what the
 * answers alone would not show.
 */
#include <deque>
#include <set>

#include "grid_fixture.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::IsEmpty;
using testing::StartsWith;

/// Who listens depends on the order of the hypervisors, so both directions are tried.
TEST(GridSelection, ClientsReachTheRunningNodesOfTheOtherHypervisor) {
  HypervisorProcess a(inTestMode({.webSocket = true}));
  HypervisorProcess b(inTestMode({.webSocket = true}));
  // The worker is started by the test and connects to b by itself; neither hypervisor provides a
  // pool for it.
  ChildProcess early(namedWorker("early", "B"), b.ClientVariables());
  ASSERT_TRUE(early.WaitForOutput("ready"));
  GridClient onA(a);
  GridClient onB(b);
  // Nothing on a can serve this yet. It has to stay pending and be served once the link makes b's
  // node known.
  const NodeId askedBeforeTheLink = onA->Select("early");
  link(a, {&b});
  EXPECT_THAT(onA->AskName(askedBeforeTheLink), StartsWith("B "));

  // The reverse case: the link exists, but the node appears later, and on the other side.
  const NodeId askedBeforeItRan = onB->Select("late");
  ChildProcess late(namedWorker("late", "A"), a.ClientVariables());
  EXPECT_THAT(onB->AskName(askedBeforeItRan), StartsWith("A "));

  EXPECT_EQ(GridClient(Context(a.WebSocketAddress(), false)).LabelOf("early"), "B");
  EXPECT_EQ(GridClient(Context(b.WebSocketAddress(), false)).LabelOf("late"), "A");

  // Each pair can part and meet again.
  for (int round = 0; round < 20; ++round) {
    for (const auto& [client, pool] : {std::pair{&onA, "early"}, {&onB, "late"}}) {
      // The selections made above still hold these pairs together, so they are closed before the
      // first round selects the same nodes anew.
      if (round == 0) (client == &onA ? askedBeforeTheLink : askedBeforeItRan).Close();
      const NodeId id = (*client)->Select(pool);
      // An answer is required each time, because it proves that messages pass and not merely that
      // a node was assigned.
      ASSERT_NE((*client)->AskName(id), "") << pool << " in round " << round;
      id.Close();
    }
  }

  const NodeId doomed = onA->Select("early");
  ASSERT_NE(onA->AskName(doomed), "");
  early.Signal(SIGKILL);
  EXPECT_TRUE(waitForStatus(doomed, Status::kClosed));
  // The dead node also has to leave the list of the hypervisor that knew it only through the link.
  EXPECT_TRUE(waitForNodes(a, "early", 0));
  EXPECT_EQ(countInOutput(a, "ERROR") + countInOutput(b, "ERROR"), 0)
      << a.Process().Output() << b.Process().Output();
}

TEST(GridSelection, PoolThatOnlyTheOtherProvidesIsLaunchedThereAndReused) {
  HypervisorProcess a(inTestMode());
  // One node at most and one client for it: a single selection fills the whole grid.
  HypervisorProcess b(providing({namedWorkerPool(
      "w", "B", std::string(kOneClientEach) + R"(,"maxNumberOfNodesForThisHypervisor":1)")}));
  link(a, {&b});
  GridClient first(a);
  GridClient second(a);
  const NodeId held = first->Select("w");
  const std::string name = first->AskName(held);
  EXPECT_THAT(name, StartsWith("B "));
  EXPECT_TRUE(
      waitForStatus(second->Select("w", Criterion::OnlyMyHypervisor().WithoutQueuing()), Status::kClosed));

  // The grid is full, so this one waits on A for the node that comes free on B.
  const NodeId waiting = second->Select("w");
  // The policy shows up in a's graph once the request is waiting there. Were the node released
  // earlier, the request might never have had to wait.
  ASSERT_TRUE(waitUntil([&] { return a.Ask(R"({"_":"graph"})").find(R"("policy")") != std::string::npos; }));
  held.Close();
  // The same name and a single launch show that the released node was handed over and not
  // replaced.
  EXPECT_EQ(second->AskName(waiting), name);
  EXPECT_EQ(countLaunches(b), 1);
}

TEST(GridSelection, LinearDistributionSpreadsLaunchesAndPoliciesOverruleIt) {
  HypervisorProcess a(providing({namedWorkerPool("w", "A", kOneClientEach)}));
  HypervisorProcess b(providing({namedWorkerPool("w", "B", kOneClientEach)}));
  link(a, {&b});
  GridClient client(a);
  // The client is a node too, and A wins ties.
  std::string labels;
  for (int i = 0; i < 4; ++i) labels += client.LabelOf("w");
  // Counted as nodes of A and B, the client included: 1 and 0 gives B, 1 and 1 gives A, 2 and 1
  // gives B, 2 and 2 gives A.
  EXPECT_EQ(labels, "BABA");
  EXPECT_EQ(client.LabelOf("w", Criterion::OnlyMyHypervisor()), "A");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.LabelOf("w", Criterion::NotMyHypervisor()), "B");
  // A stands at 3 and B at 2 after the first four. One launch forced on A and three on B make it 4
  // and 5, so A is next, and at 5 and 5 the tie goes to A again.
  EXPECT_EQ(client.LabelOf("w") + client.LabelOf("w"), "AA");

  // B has the fewest nodes and is chosen, but passes the request back.
  ASSERT_EQ(b.Command("freeze").exitCode, 0);
  EXPECT_EQ(client.LabelOf("w"), "A");
}

TEST(GridSelection, SimultaneousRequestsForOneIdentifierLaunchOneProcess) {
  HypervisorProcess a(providing({namedWorkerPool("w", "A")}));
  HypervisorProcess b(providing({namedWorkerPool("w", "B")}));
  link(a, {&b});
  GridClient onA(a);
  GridClient onB(b);

  // Both find their requests waiting when they wake, so that their questions cross.
  constexpr size_t kIdentifiers = 6;
  std::vector<std::pair<NodeId, NodeId>> selections;
  // While both are stopped, the requests gather in their sockets, and neither hypervisor can begin
  // before the other has its share.
  for (HypervisorProcess* each : {&a, &b}) each->Process().Signal(SIGSTOP);
  for (size_t i = 0; i < kIdentifiers; ++i) {
    const std::string identifier = "id" + std::to_string(i);
    selections.emplace_back(onA->Select("w", Criterion::Identifier(identifier)),
                            onB->Select("w", Criterion::Identifier(identifier)));
  }
  for (HypervisorProcess* each : {&a, &b}) each->Process().Signal(SIGCONT);

  std::set<std::string> names;
  for (const auto& [fromA, fromB] : selections) {
    const std::string name = onA->AskName(fromA);
    ASSERT_NE(name, "");
    // Whichever side launches, both requests for an identifier have to end at the same process.
    EXPECT_EQ(onB->AskName(fromB), name);
    names.insert(name);
  }
  // Six different names: no process was given two identifiers.
  EXPECT_EQ(names.size(), kIdentifiers);
  // A process that was launched in vain and then dropped would not show in the names, but it would
  // in this sum.
  EXPECT_TRUE(waitUntil([&] { return countLaunches(a) + countLaunches(b) == kIdentifiers; }));
  EXPECT_EQ(countInOutput(a, "ERROR") + countInOutput(b, "ERROR"), 0)
      << a.Process().Output() << b.Process().Output();
}

TEST(GridSelection, LeaveToLaunchIsGivenUnlessTheIdentifierIsOursAndTheClockMovesOn) {
  HypervisorProcess a;
  RawPeer node(a.Port());
  node.Declare("w", members(R"({"identifier":"taken"})"));
  // The times fit a clock that takes the larger of its own and the received value, then adds one
  // on receipt and one for the answer: 10 becomes 11, then 12.
  EXPECT_THAT(node.Request(R"({"_":"scale?","pool":"w","name":"free","time":10})"),
              testing::ElementsAre(R"({"ok":true,"time":12})"));
  // The received 3 is behind the 12 reached before, so the clock goes on from there to 14. No ok
  // is given, since a node here already has this identifier.
  EXPECT_THAT(node.Request(R"({"_":"scale?","pool":"w","name":"taken","time":3})"),
              testing::ElementsAre(R"({"time":14})"));
}

TEST(GridSelection, SpareThatIsTakenWhileTheGridIsAskedKeepsItsUserAndGetsNoIdentifier) {
  HypervisorProcess a(providing({namedWorkerPool(
      "w", "A", std::string(kOneClientEach) + R"(,"minNumberOfAvailableNodesForThisHypervisor":1)")}));
  HypervisorProcess b(inTestMode());
  link(a, {&b});
  ASSERT_TRUE(waitForNodes(b, "w", 1));
  GridClient client(a);

  // The request for an identifier needs word from b, which cannot come now. This keeps it open
  // while the spare is taken.
  b.Process().Signal(SIGSTOP);
  const NodeId named = client->Select("w", Criterion::Identifier("x"));
  // This one names no identifier, so it can be served with the spare while b is still stopped.
  const std::string taken = client.NameOf("w");
  b.Process().Signal(SIGCONT);
  ASSERT_THAT(taken, StartsWith("A "));
  // When b has answered, the spare is no longer free, so the identifier must go to another process
  // of A.
  EXPECT_THAT(client->AskName(named), testing::AllOf(StartsWith("A "), testing::Ne(taken)));
}

TEST(GridSelection, SpareNodeTakesAnIdentifierThatTheWholeGridThenKnows) {
  HypervisorProcess a(
      providing({namedWorkerPool("w", "A", R"("minNumberOfAvailableNodesForThisHypervisor":1)")}));
  HypervisorProcess b(inTestMode());
  link(a, {&b});
  ASSERT_TRUE(waitForNodes(b, "w", 1));
  const std::string name = GridClient(a).NameOf("w", Criterion::Identifier("x"));
  ASSERT_THAT(name, StartsWith("A "));
  // The first worker in the output is the spare from the start. The same name means that it was
  // used and that no new one was launched for the identifier.
  EXPECT_THAT(a.Process().Output().substr(a.Process().Output().find("worker ")),
              StartsWith("worker " + name));
  EXPECT_EQ(GridClient(b).NameOf("w", Criterion::Identifier("x")), name);
  // The identifier was given after b had learnt of the node, so b must have been told of the
  // change.
  EXPECT_EQ(b.NodesOf("w").at(0).ReadStdString("identifier"), "x");
}

TEST(GridSelection, TenantGetsItsLimitAcrossTheGridAndNoMore) {
  // Both get the same limit, since hypervisors with unlike gridLimits refuse to link.
  const std::string limit = R"("gridLimits":{"maxNodesByTenant":2})";
  HypervisorProcess a(providing({namedWorkerPool("w", "A", kOneClientEach)}, limit));
  HypervisorProcess b(providing({namedWorkerPool("w", "B", kOneClientEach)}, limit));
  link(a, {&b});
  RawPeer client(a.Port());
  client.Declare("client");
  const auto select = [&](const std::string& host, const std::string& more) {
    // With noQueuing a request over the limit comes back refused and does not wait for a place.
    return client.Select("w",
                         members(R"({"noQueuing":true,"onBehalf":{"host":")" + host + "\"}," + more + "}"));
  };

  EXPECT_TRUE(select("acme-1", R"("policy":2)"));
  EXPECT_TRUE(select("acme-2", R"("policy":2)"));
  // The hosts acme-1 and acme-2 share one limit, and their two nodes have used it up. A third is
  // refused with or without a name, while other-1 still gets its own.
  EXPECT_FALSE(select("acme-1", R"("policy":0)"));
  EXPECT_FALSE(select("acme-1", R"("policy":5,"name":"third")"));
  EXPECT_TRUE(select("other-1", R"("policy":1)"));
  // Three accepted selections, three launches: the refused ones must not have started anything.
  EXPECT_TRUE(waitUntil([&] { return countLaunches(a) == 1 && countLaunches(b) == 2; }));
}

TEST(GridSelection, LinkLeavesOneOfTwoNodesWithTheSameIdentifier) {
  HypervisorProcess a(providing({namedWorkerPool("w", "A")}));
  HypervisorProcess b(providing({namedWorkerPool("w", "B")}));
  GridClient onA(a);
  GridClient onB(b);
  // Before the link neither knows of the other's node, so each launches its own under the same
  // identifier.
  ASSERT_EQ(onA.LabelOf("w", Criterion::Identifier("x")) + onB.LabelOf("w", Criterion::Identifier("x")),
            "AB");
  link(a, {&b});
  // One of the two has to go, and both lists must agree on that before the survivor is asked for.
  ASSERT_TRUE(waitForNodes(a, "w", 1) && waitForNodes(b, "w", 1));
  // The node of the hypervisor with the larger port stays: with a on 5001 and b on 5002 it is B's.
  const std::string survivor = a.Port() < b.Port() ? "B" : "A";
  EXPECT_EQ(onA.LabelOf("w", Criterion::Identifier("x")), survivor);
  EXPECT_EQ(onB.LabelOf("w", Criterion::Identifier("x")), survivor);
}

TEST(GridSelection, WebClientCannotRemoveANodeByNamingItAsDistant) {
  HypervisorProcess a(inTestMode({.webSocket = true}));
  HypervisorProcess b(inTestMode());
  link(a, {&b});
  RawPeer worker(b.Port());
  worker.Declare("w");
  ASSERT_TRUE(waitForNodes(a, "w", 1));

  JSON::JOStream removal = members(R"({"_":"clientRemoved"})");
  // Host, port and id together name the worker as a node of b, although the message is sent to a.
  removal.Add("distant",
              JSON::JOStream().Add("hostname", "127.0.0.1").Add("port", b.Port()).Add("id", worker.Id()));
  RawPeer stranger(a.WebSocketPort(), RawPeer::Link::kWebSocket);
  stranger.Declare("web");
  stranger.Send(removal);
  // The line shows that a has dealt with the message. Counts taken earlier would be right even if
  // the removal were still to come.
  ASSERT_TRUE(a.WaitForOutput("unknown sender"));
  EXPECT_EQ(a.NodesOf("w").size(), 1);
  EXPECT_EQ(b.NodesOf("w").size(), 1);

  // The very same words count when a socket peer says them.
  RawPeer trusted(a.Port());
  trusted.Send(removal);
  EXPECT_TRUE(waitForNodes(a, "w", 0));
}

// A hypervisor that dies while others depend on it.

TEST(GridFaults, RequestsThatWaitForADeadHypervisorsAnswerAreServedElsewhere) {
  HypervisorProcess a(providing({namedWorkerPool("w", "A", kOneClientEach)}));
  HypervisorProcess b(providing({namedWorkerPool("w", "B", kOneClientEach), namedWorkerPool("onlyB", "B")}));
  HypervisorProcess c(providing({namedWorkerPool("w", "C", kOneClientEach)}));
  link(a, {&b});
  link(c, {&a, &b});
  GridClient onA(a);
  GridClient onC(c);
  ASSERT_EQ(onA.LabelOf("w", Criterion::OnlyMyHypervisor()), "A");
  ASSERT_EQ(onC.LabelOf("w", Criterion::OnlyMyHypervisor()), "C");
  // Each client counts as a node beside the worker launched for it, so a and c stand at 2 and b at
  // 0.
  ASSERT_TRUE(waitForNodes(a, "w", 2));

  // B has the fewest nodes, so it is handed these.
  b.Process().Signal(SIGSTOP);
  const NodeId dispatched = onA->Select("w");
  const NodeId hopeless = onA->Select("onlyB", Criterion::Timeout(1));
  // The question travels on the same connection as the two selections, so its answer means that a
  // has already taken them in. Otherwise b might be killed before it was handed anything.
  ASSERT_EQ(onA->GetNbHypervisors(), 3);
  EXPECT_EQ(dispatched.GetStatus(), Status::kPending);
  kill(b);
  // A and C provide w as well, so this request finds another place. Nobody else has onlyB, and
  // that one has to end with its timeout.
  EXPECT_NE(onA->AskName(dispatched), "");
  EXPECT_TRUE(waitForStatus(hopeless, Status::kClosed));
}

TEST(GridFaults, ScalingExchangeGoesOnWithoutADeadHypervisor) {
  HypervisorProcess a(providing({namedWorkerPool("w", "A")}));
  // b provides nothing, but as a member of the grid it is still asked before a node with a new
  // identifier is launched.
  HypervisorProcess b(inTestMode());
  HypervisorProcess c(providing({namedWorkerPool("w", "C")}));
  link(a, {&c});
  link(b, {&a, &c});
  GridClient onA(a);
  GridClient onC(c);

  // Both wait for B's leave, one of them for the other's too, and the third request behind that.
  b.Process().Signal(SIGSTOP);
  const NodeId fromA = onA->Select("w", Criterion::Identifier("x"));
  const NodeId fromC = onC->Select("w", Criterion::Identifier("x"));
  const NodeId behind = onA->Select("w", Criterion::Identifier("y"));
  // Three seen from each side, and again the answers show that the requests sent before them have
  // arrived.
  ASSERT_EQ(onA->GetNbHypervisors() + onC->GetNbHypervisors(), 6);
  // Without b's leave nothing may have been launched yet.
  EXPECT_THAT(a.NodesOf("w"), IsEmpty());
  kill(b);

  const std::string name = onA->AskName(fromA);
  EXPECT_NE(name, "");
  EXPECT_EQ(onC->AskName(fromC), name);
  // The request that waited behind the other must be served too, and by a process of its own.
  EXPECT_THAT(onA->AskName(behind), testing::AllOf(testing::Ne(""), testing::Ne(name)));
}

TEST(GridFaults, RequestIsTakenBackFromAHypervisorThatDiesWhileItLaunches) {
  HypervisorProcess a(providing({namedWorkerPool("w", "A", kOneClientEach)}));
  // The command prints a word and then sleeps, so it never becomes a node and the request stays
  // with b.
  HypervisorProcess b(providing({launchedPool("w", R"(sh -c "echo launching; exec sleep 100")")}));
  link(a, {&b});
  GridClient client(a);
  const NodeId id = client->Select("w");
  // The client already counts as a node of a, so b is chosen. The output proves that its launch is
  // under way when it is killed.
  ASSERT_TRUE(b.WaitForOutput("launching"));
  kill(b);
  EXPECT_THAT(client->AskName(id), StartsWith("A "));
}

}  // namespace
}  // namespace QZ
