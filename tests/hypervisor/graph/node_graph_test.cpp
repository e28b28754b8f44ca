/*
 * Tests how the hypervisor's graph keeps its nodes and chooses among them, without launching
 * processes or running the engine. The fixture builds local, distant and launched nodes from short
 * JSON descriptions and asks `selectMatchingNode` for a node of pool "p" on behalf of one
 * requester. The tests cover selection order, limits to a user or tenant, idle times, process
 * identity and connection plans. A random test compares the graph's indexes with a full scan, and
 * the last test checks the visit counters. The cursor lives in the fixture and moves with
 * successful selections, so the order of `Select` calls within a test matters.
 */
#include "hypervisor/graph/node_graph.h"

#include <gmock/gmock.h>

#include <atomic>
#include <random>
#include <thread>

#include <qz/core/clock.h>
#include <qz/core/environment.h>

#include "auth/connection_infos.h"
#include "engine/engine.h"
#include "hypervisor/graph/candidate_matching.h"
#include "hypervisor/graph/connection_plan.h"
#include "hypervisor/graph/visit_counters.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "node/context_impl.h"
#include "support/test_hypervisor.h"

namespace QZ::Testing {
namespace {

CriterionImpl criterionOf(std::string_view json) {
  return CriterionImpl::UnSerialize(JSON::JIStream(members(json)));
}

// `ConnectionInfos` takes the host before the user, the reverse of the order here. The tests also
// rely on the host for the tenant: "abc-eu1-x" and "ABC" count as the same one.
void identify(GraphNode& node, const std::string& user, const std::string& host) {
  node.GetClient().SetConnectionInfos(std::make_shared<ConnectionInfos>(host, user, "", ""));
}

/// A graph without a running engine. The pool "p" is configured, with one connection for each node.
class Graph : public ::testing::Test {
 protected:
  Graph() {
    PoolSettings pool;
    // One connection fills a node, so a single `AddConnection` is enough to make it busy in the
    // tests below.
    pool.criterion = AutoScalingCriterion::ByConnection(1, 60, settings.provisioningStrategy, 5);
    pool.estimatedMemoryInMB = 2048;
    settings.pools["p"] = pool;
  }
  ~Graph() override { engine->Stop(); }

  // Starts from a complete description and lets `json` override it. By default the nodes thus
  // share process 7, host "h" and user "u", and a test names just what differs.
  static JSON::JIStream Describe(std::string_view json) {
    JSON::JOStream description = members(R"({"pool":"p","pid":7,"hostname":"h","user":"u"})");
    JSON::JIStream(members(json)).Fill(description);
    return JSON::JIStream(description);
  }
  // The first part of the client id is the hypervisor: 0 for this one, 1 for the distant one. The
  // shared counter keeps the second part unique across both.
  GraphNode& Local(std::string_view json = "{}") {
    return *graph.Add(GraphNode::Declared(core, Client::Create(makeClientId(0, ++lastId)), Describe(json)));
  }
  GraphNode& Distant(std::string_view json = "{}") {
    return *graph.Add(GraphNode::Distant(core, Client::Create(makeClientId(1, ++lastId)), Describe(json)));
  }
  GraphNode& Launched(NodeLaunch launch = {}) {
    return *graph.Add(
        GraphNode::Launched(core, makeClientId(0, ++lastId), Describe("{}"), std::move(launch)));
  }
  GraphNode* Select(std::string_view criterion = "{}", IdentifierRule rule = IdentifierRule::kStrict) {
    return selectMatchingNode(graph, {requester, "p", criterionOf(criterion), false, false, rule}, cursor);
  }

  Context context{4000};
  HypervisorSettingsImpl settings;
  const std::shared_ptr<Engine> engine = Engine::Create({});
  RunState runState;
  HypervisorCore core{*context.GetImpl(), settings, *engine, runState};
  NodeGraph graph;
  int32_t lastId = 0;
  uint64_t cursor = 0;
  // Its initializer uses `core`, `graph` and `lastId`, so it must be declared after them. It
  // belongs to another pool and never turns up as a candidate for "p".
  GraphNode& requester = Local(R"({"pool":"client"})");
};

TEST_F(Graph, EqualsTakeTurnsAndARemovalSkipsNobody) {
  GraphNode& first = Local();
  GraphNode& second = Local();
  GraphNode& third = Local();
  EXPECT_EQ(Select(), &first);
  EXPECT_EQ(Select(), &second);
  // After two turns a cursor that counted positions would stand at 2. Removing the first node
  // moves the third to position 1, and it would be passed over; comparing node numbers avoids
  // this.
  graph.Take(first);
  EXPECT_EQ(Select(), &third);
  EXPECT_EQ(Select(), &second);
}

TEST_F(Graph, BoundBeatsUnboundAndLocalBeatsBothWhereAskedFor) {
  identify(requester, "ann", "acme");
  GraphNode& distant = Distant();
  GraphNode& local = Local();
  distant.BindToClient(requester);
  // Two selections in a row return the bound node: being bound outranks the turn of the unbound
  // one.
  EXPECT_EQ(Select(), &distant);
  EXPECT_EQ(Select(), &distant);
  // Policies 1 and 3 prefer the local node although the distant one is bound, while policy 2
  // leaves the bound one ahead.
  EXPECT_EQ(Select(R"({"policy":3})"), &local);
  EXPECT_EQ(Select(R"({"policy":1})"), &local);
  EXPECT_EQ(Select(R"({"policy":2})"), &distant);
  EXPECT_EQ(selectMatchingNode(graph, {requester, "p", criterionOf(R"({"policy":3})"), true, true}, cursor),
            &distant);
}

TEST_F(Graph, AnIdentifierFindsItsNodeHoweverBusyOrElseASpare) {
  constexpr std::string_view kNamed = R"({"policy":5,"name":"a"})";
  Local();
  GraphNode& spare = Launched();
  // The plain local node is free but has no identifier, so it is not offered for the name "a". The
  // relaxed rule permits the launched node, and still not the plain one.
  EXPECT_EQ(Select(kNamed), nullptr);
  EXPECT_EQ(Select(kNamed, IdentifierRule::kRelaxed), &spare);

  GraphNode& named = Local(R"({"identifier":"a"})");
  // The node is now full at one connection, yet a request for its identifier still finds it. Only
  // stopping it takes it out of the choice.
  named.AddConnection(requester.GetId());
  EXPECT_EQ(Select(kNamed, IdentifierRule::kRelaxed), &named);
  named.SendStop();
  EXPECT_EQ(Select(kNamed), nullptr);
}

TEST_F(Graph, CommandLinesAndEstimatesNarrowTheChoice) {
  GraphNode& special = Launched({.processUid = "", .commandLine = "-x", .estimate = {}});
  // A node launched with its own command line is not given to a request that does not ask for that
  // command line.
  EXPECT_EQ(Select(), nullptr);
  EXPECT_EQ(Select(R"({"cmdLine":"-x","estimatedMemoryInMB":1})"), &special);
  // One use, even a finished one, is enough: a request with a memory estimate no longer gets this
  // node, while one without an estimate does.
  special.AddConnection(requester.GetId());
  special.RemoveConnection(requester.GetId());
  EXPECT_EQ(Select(R"({"cmdLine":"-x","estimatedMemoryInMB":1})"), nullptr);
  EXPECT_EQ(Select(R"({"cmdLine":"-x"})"), &special);

  const CriterionImpl criterion = criterionOf(R"({"estimatedGPUMemoryInMB":512})");
  // The criterion gives the GPU memory alone, so the main memory falls back to the pool's 2048.
  EXPECT_EQ(makeResourceEstimate(special.GetPoolSettings(), &criterion), (MemoryEstimate{2048, 512}));
}

TEST_F(Graph, ANodeStaysWithItsFirstTenantOrUserOnlyWhenLimited) {
  GraphNode& byTenant = Local(R"({"lft":true})");
  GraphNode& byUser = Local(R"({"lfu":true})");
  GraphNode& open = Local();
  identify(requester, "ann", "abc-eu1-x");
  // Binds all three nodes to ann at "abc-eu1-x" and then ends the use. The two limited ones keep
  // that binding; the open one loses it.
  for (GraphNode* node : {&byTenant, &byUser, &open}) {
    node->BindToClient(requester);
    node->StartIdleTimeout(false);
  }
  EXPECT_FALSE(open.IsBoundToUserOrTenant());

  // Another user of the same tenant: the node limited by tenant accepts bob, the one limited by
  // user does not. The next step reverses this with ann at a different tenant.
  identify(requester, "bob", "ABC");
  EXPECT_TRUE(byTenant.IsCompatibleWith(requester));
  EXPECT_FALSE(byUser.IsCompatibleWith(requester));
  identify(requester, "ann", "xyz");
  EXPECT_FALSE(byTenant.IsCompatibleWith(requester));
  EXPECT_TRUE(byUser.IsCompatibleWith(requester));
  // The open node now has an identity of its own, bob, and that rules out a requester with a
  // different one even without a limit.
  identify(open, "bob", "xyz");
  EXPECT_FALSE(open.IsCompatibleWith(requester));

  const GraphNode& page = Local(R"({"web":true})");
  // Two web nodes are not compatible with each other; one page in both roles is enough to show it.
  EXPECT_FALSE(page.IsCompatibleWith(page));
}

TEST_F(Graph, AnIdleNodeIsKeptUnlessItWasSizedForOneRequest) {
  const auto idleTime = [](GraphNode& node, bool reduced) {
    node.StartIdleTimeout(reduced);
    // The clock is read after the deadline was set, so an idle time of zero comes out as zero or
    // slightly below. Hence the comparisons with LE.
    return *node.GetIdleDeadline() - getCurrentTime();
  };
  EXPECT_GT(idleTime(Local(), false), 30);
  EXPECT_LE(idleTime(Local(), true), 5);
  EXPECT_LE(idleTime(Launched(), false), 0);
  GraphNode& sized = Local();
  // A memory estimate marks the node as sized for one request, so it gets no idle time at all.
  sized.SetMemoryEstimates({100, 0});
  EXPECT_LE(idleTime(sized, false), 0);
  EXPECT_EQ(Select(), nullptr);
}

TEST_F(Graph, AContainerKeepsItsNameAndNoForeignPidIsSignalled) {
  GraphNode& container = Launched({.pid = 4711, .processUid = "c1", .commandLine = "", .estimate = {}});
  const Client connection = Client::Create(container.GetId());
  // The node connects with pid 1, its number inside the container. The pid 4711 and the name "c1"
  // from the launch must survive, as they are what the host can address.
  container.SetConnected(connection, Describe(R"({"pid":1,"containerized":true})"));
  EXPECT_EQ(container.GetIdentity().processUid, "c1");
  EXPECT_EQ(container.GetPid(), 4711);
  EXPECT_EQ(graph.FindNodeByClient(connection), &container);

  EXPECT_TRUE(container.HasSignallableProcess());
  EXPECT_TRUE(Local().HasSignallableProcess());
  // This container was not launched here, so its pid comes from another numbering and could hit an
  // unrelated process.
  EXPECT_FALSE(Local(R"({"containerized":true})").HasSignallableProcess());
  // The declared pid is that of the test process itself: the hypervisor must not signal its own
  // process.
  EXPECT_FALSE(Local(JSON::JOStream().Add("pid", getPid()).ToString()).HasSignallableProcess());
  EXPECT_FALSE(Distant().HasSignallableProcess());
}

TEST_F(Graph, TheFirstOfTwoNodesWithOneUidIsFound) {
  const NodeUid uid;
  const std::string description = JSON::JOStream().Add("uuid", uid.GetStringView()).ToString();
  GraphNode& old = Local(description);
  GraphNode& reconnected = Local(description);
  EXPECT_EQ(graph.FindNodeByUid(uid), &old);
  // Both nodes exist for a while when one reconnects. Removing the old one must uncover the other
  // in the index and not erase the uid altogether.
  graph.Take(old);
  EXPECT_EQ(graph.FindNodeByUid(uid), &reconnected);
  // The requester declared no uid, but the undefined uid must not find it.
  EXPECT_EQ(graph.FindNodeByUid(NodeUid::undefined), nullptr);
}

TEST_F(Graph, PlansWhoListensAndOverWhat) {
  using enum ConnectionKind;
  struct Case {
    GraphNode& node;
    GraphNode& peer;
    ConnectionKind kind;
    bool nodeListens;
    // Expected where the node that connects belongs to the other hypervisor.
    bool introduce;
  };
  // The requester is pid 7 on host "h" as user "u", at a hypervisor on port 4000. The same pid
  // gives a shared buffer, another pid on the same host shared memory, and another user or Java a
  // socket. Pid 0 means WebSocket unless the node is `direct`, and such a node connects rather
  // than listens. Between hypervisors the higher port listens: 5000 does, 3000 does not. With
  // equal ports the host names decide, and "g" leaves the listening to "h".
  const Case cases[] = {
      {requester, requester, kSharedBuffer, true, false},
      {Local(), requester, kSharedBuffer, true, false},
      {Local(R"({"pid":8})"), requester, kSharedMemory, true, false},
      {Local(R"({"user":"v"})"), requester, kSocket, true, false},
      {Local(R"({"java":true})"), requester, kSocket, true, false},
      {requester, Local(R"({"pid":0})"), kWebSocket, true, false},
      {requester, Local(R"({"pid":0,"direct":true})"), kSocket, true, false},
      {Local(R"({"pid":0})"), requester, kWebSocket, false, false},
      {Distant(R"({"pid":0,"hypervisorPort":5000})"), requester, kWebSocket, false, true},
      {Distant(R"({"hypervisorPort":5000})"), requester, kSharedMemory, true, false},
      {Distant(R"({"hypervisorPort":3000})"), requester, kSharedMemory, false, true},
      {Distant(R"({"hypervisorPort":4000,"hostname":"g"})"), requester, kSocket, false, true},
  };
  for (const Case& expected : cases) {
    // Prints the position of the failing case, counted from 0.
    SCOPED_TRACE(&expected - cases);
    const ConnectionPlan plan = planConnection(expected.node, expected.peer, {});
    EXPECT_EQ(plan.kind, expected.kind);
    EXPECT_EQ(plan.listener, expected.nodeListens ? &expected.node : &expected.peer);
    EXPECT_EQ(plan.connector, expected.nodeListens ? &expected.peer : &expected.node);
    EXPECT_EQ(plan.introduce, expected.introduce);
  }
}

/// After every random change the indexes must say what a walk over all vertices says. Meanwhile another
/// thread reads as the monitoring service does.
TEST_F(Graph, IndexesAgreeWithAScan) {
  // The destructor requests the stop and joins, also when an ASSERT leaves the test early. As the
  // graph is a member of the fixture, it outlives this thread.
  std::jthread monitor([this](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      for (int32_t id = 0; id < 50; ++id) graph.GetConnectionRecord(makeClientId(0, id), makeClientId(0, 1));
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  const ClientId holder = requester.GetId();
  identify(requester, "ann", "acme");
  // The fixed seed repeats the same sequence in every run, so a failure can be reproduced.
  std::mt19937 random(1);

  for (int step = 0; step < 3000; ++step) {
    const std::vector<GraphNode*> before = graph.NodesOfPool("p");
    // Below 8 nodes a new one is added, local in three cases of four; otherwise an existing one is
    // picked. The pool thus never exceeds 8 nodes, which makes collisions between the changes
    // frequent.
    GraphNode& node =
        before.size() < 8 ? (random() % 4 ? Local() : Distant()) : *before[random() % before.size()];
    const std::function<void()> changes[] = {
        [&] { node.AddUse(holder); },
        [&] { node.ReleaseClient(holder); },
        [&] { node.RemoveConnection(holder, true); },
        [&] { node.KeepAsClientRecord(requester); },
        [&] { node.RemoveClientRecord(holder, true); },
        [&] { node.BindToClient(requester); },
        [&] { node.SetIdentifier(random() % 4 ? "" : "a"); },
        [&] { node.IsDistant() ? node.SendStop() : node.StartIdleTimeout(false); },
        [&] { node.SetReady(); },
        [&] { graph.Take(node); },
    };
    // One of the changes takes the node out of the graph, so `node` must not be used after this
    // line.
    changes[random() % std::size(changes)]();

    PoolCounts counts;
    std::vector<GraphNode*> held;
    GraphNode* best = nullptr;
    // False sorts before true: bound nodes come first, then those whose number has not been passed
    // by the cursor. With the strict comparison below, the earlier node in the pool wins a tie.
    const auto rank = [&](const GraphNode* n) {
      return std::pair(!n->IsBoundToUserOrTenant(), n->GetNumber() < cursor);
    };
    for (GraphNode* each : graph.NodesOfPool("p")) {
      // The expected total is the holder's client record, if there is one, plus the counts of all
      // connections.
      int32_t uses = each->FindClientRecord(holder) ? each->FindClientRecord(holder)->useCount : 0;
      for (const auto& [id, count] : each->GetConnections()) uses += count;
      ASSERT_EQ(each->CountConnections(), uses);
      // Distant nodes belong to the pool's list but not to its counts.
      counts.nodes += !each->IsDistant();
      counts.free += !each->IsDistant() && each->IsFree();
      if (each->GetConnections().contains(holder)) held.push_back(each);
      if (each->IsAvailable() && each->GetIdentifier().empty() && (!best || rank(each) < rank(best)))
        best = each;
    }
    ASSERT_EQ(graph.CountPoolNodes("p").nodes, counts.nodes);
    ASSERT_EQ(graph.CountPoolNodes("p").free, counts.free);
    ASSERT_EQ(graph.NodesHeldBy(holder), held);
    ASSERT_EQ(graph.FindNodeByPoolAndIdentifier("p", "a"),
              graph.FindNode([](const GraphNode& n) { return n.GetIdentifier() == "a"; }));
    // Must stay the last check of a step: `Select` moves the cursor from which `rank` computed the
    // expected node.
    ASSERT_EQ(Select(), best);
  }
}

TEST(VisitCounters, CountVisitsAndKeepMarksOnTheWire) {
  const HypervisorAddress here("h", 1, NodeUid());
  const HypervisorAddress there("h", 2, NodeUid());
  VisitCounters counters;
  // Decrementing an unknown address must not go below zero. From -1, the two increments below
  // would end at 1, and the address would not count as revisited.
  counters.Decrement(here);
  counters.Increment(here);
  EXPECT_FALSE(counters.WasRevisited(here));
  counters.Increment(here);
  // Setting or clearing a mark must leave the count alone: `here` still has its two visits after
  // the round trip.
  counters.SetMarked(here, false);
  counters.SetMarked(there, true);
  counters.Increment(there);

  JSON::JOStream request;
  counters.Write(request);
  // Replaces the counters by what was read back, so the checks that follow see nothing but the
  // serialized state.
  counters = VisitCounters::Read(JSON::JIStream(request));
  EXPECT_TRUE(counters.WasRevisited(here));
  EXPECT_TRUE(counters.IsMarked(there));
  EXPECT_FALSE(counters.WasRevisited(there));
  counters.SetMarked(there, false);
  EXPECT_FALSE(counters.IsMarked(there));
}

}  // namespace
}  // namespace QZ::Testing
