/*
 * Checks what a hypervisor does with the declarations of connecting nodes and with the processes
 * it launches for waiting clients. A selection makes the pool launch a process and record a node
 * in advance; a raw peer then claims that node by declaring its index. The tests follow what
 * happens when the claim is refused, repeated, withdrawn or never made, and whether the pool's
 * single place is free again afterwards.
 */
#include <gmock/gmock.h>

#include "support/test_hypervisor.h"

namespace QZ::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

/// The pool "w" launches one process that never connects, so that a raw peer can play its node.
class Declarations : public ::testing::Test {
 protected:
  void SetUp() override { client.Declare("client"); }
  // The launched program sleeps for 100 seconds and never connects, so it has to be killed here.
  void TearDown() override { hypervisor.Ask(R"({"_":"killProcesses"})"); }

  /// Makes the client ask for a node, and returns the index of the one that is launched for it.
  JSON::JOStream Launch(const JSON::JOStream& criterion = {}) {
    client.SendSelection("w", criterion);
    EXPECT_TRUE(hypervisor.WaitForNodes("w", 1));
    const JSON::JIStream vertex = hypervisor.NodesOf("w").at(0);
    EXPECT_TRUE(vertex.ReadBoolean("preDeclared"));
    launchedId = vertex.ReadInt32("id");
    // A peer that adds this index to its declaration asks to become the launched node. The id is
    // kept as well, for comparison with what the peer is given.
    return JSON::JOStream().Add("index", launchedId);
  }

  /// Whether the pool's count of nodes has room for the one node that it allows.
  bool CanLaunch() {
    // With noQueuing the request cannot wait for a place: it is either refused with "id!" or
    // causes a launch. As the launched process never connects, success means one node and no
    // answer.
    client.SendSelection("w", members(R"({"noQueuing":true})"));
    client.Sync();
    return hypervisor.NodesOf("w").size() == 1 && !client.HasReceived("id!");
  }

  // A refusal is a closed connection without a "setId" before it, so the final Receive has to
  // throw. The peer is handed over because it is of no use afterwards.
  void ExpectRefused(RawPeer&& peer, std::string_view pool, const JSON::JOStream& declaration = {}) {
    peer.SendDeclaration(pool, declaration);
    EXPECT_TRUE(peer.WaitUntilClosed());
    EXPECT_ANY_THROW(peer.Receive("setId"));
  }

  // One node fills the pool, which makes a leaked place visible as a refused launch. Ignoring
  // overload keeps the results independent of the load of the machine.
  TestHypervisor hypervisor{R"({"processProvisioning":{"strategy":"cloud","pools":[
      {"names":["w"],"launcher":{"executable":"sleep 100"},"ignoreOverload":true,"timeoutInSeconds":100,
       "maxNumberOfNodesForThisHypervisor":1,"noProcessCreationForWebSocket":true}]}})"};
  RawPeer client = hypervisor.Connect();
  int32_t launchedId = 0;
};

TEST_F(Declarations, SomeAreRefusedWithoutAWord) {
  ExpectRefused(hypervisor.Connect(), "");
  // No node with index 99 has been launched.
  ExpectRefused(hypervisor.Connect(), "w", members(R"({"index":99})"));
  ExpectRefused(hypervisor.ConnectWebSocket(), "qz.local.authentication");
  RawPeer program = hypervisor.Connect();
  program.Declare("jv_elasticscalability", members(R"({"identifier":"g"})"));
  // The same declaration was accepted a moment ago. It fails now because the first program is
  // still connected under that identifier.
  ExpectRefused(hypervisor.Connect(), "jv_elasticscalability", members(R"({"identifier":"g"})"));
  EXPECT_THAT(hypervisor.Errors().Lines(), IsEmpty());
}

TEST_F(Declarations, NoneCountsAfterARefusal) {
  RawPeer peer = hypervisor.Connect();
  // The empty pool name gets the peer refused. The other two declarations would be valid but
  // arrive on a connection that is already lost, and must not leave a node behind.
  for (const char* pool : {"", "p", "p"}) peer.SendDeclaration(pool);
  EXPECT_TRUE(peer.WaitUntilClosed());
  EXPECT_THAT(hypervisor.NodesOf("p"), IsEmpty());
}

TEST_F(Declarations, AnIndexClaimsOnlyALaunchedNodeOfItsPoolAndOnlyOnce) {
  const JSON::JOStream index = Launch();
  RawPeer otherPool = hypervisor.Connect();
  // The index is right but the pool is not, so the peer becomes an ordinary new node.
  EXPECT_NE(otherPool.Declare("x", index), launchedId);
  // A stranger neither takes the place nor, with another identifier, fails the launch.
  RawPeer stranger = hypervisor.ConnectWebSocket();
  EXPECT_NE(stranger.Declare("w", JSON::JOStream().Add("index", launchedId).Add("identifier", "s")),
            launchedId);

  RawPeer worker = hypervisor.Connect();
  EXPECT_EQ(worker.Declare("w", index), launchedId);
  EXPECT_EQ(client.Receive("id!").ReadInt32("id"), launchedId);

  RawPeer sibling = hypervisor.Connect();
  // The worker has used up the index, so its sibling gets an id of its own.
  EXPECT_NE(sibling.Declare("w", index), launchedId);
  // The stranger, the worker and the sibling make three, although the pool allows one: the limit
  // holds for launches, not for nodes that connect by themselves.
  EXPECT_EQ(hypervisor.NodesOf("w").size(), 3U);
  EXPECT_TRUE(worker.HasReceived("listen?"));
}

TEST_F(Declarations, AnotherIdentifierFailsTheLaunchAndFreesItsPlace) {
  // The name in the criterion becomes the identifier that the launched node is expected to
  // declare.
  JSON::JOStream declaration = Launch(members(R"({"policy":5,"name":"a"})"));
  ExpectRefused(hypervisor.Connect(), "w", declaration.Add("identifier", "b"));

  EXPECT_THAT(hypervisor.Errors().Lines(), ElementsAre("Identifier mismatch: expected 'a' got 'b'"));
  // The waiting client is told of the failure instead of being left in the queue.
  EXPECT_EQ(client.Receive("id!").ReadInt32("status"), 2);
  EXPECT_THAT(hypervisor.NodesOf("w"), IsEmpty());
  EXPECT_TRUE(CanLaunch());
}

TEST_F(Declarations, ASecondOneOnAConnectionIsIgnored) {
  RawPeer worker = hypervisor.Connect();
  const int32_t id = worker.Declare("w");
  worker.SendDeclaration("w");
  // On a new connection the empty pool name would lead to a refusal; here it is ignored like the
  // repeated name.
  worker.SendDeclaration("");
  EXPECT_FALSE(worker.HasReceived("setId"));
  EXPECT_EQ(hypervisor.NodesOf("w").at(0).ReadInt32("id"), id);

  worker.Close();
  ASSERT_TRUE(hypervisor.WaitForNodes("w", 0));
  // Had the second declaration been counted too, one place would still be taken after the worker
  // left and the launch would be refused.
  EXPECT_TRUE(CanLaunch());
}

TEST_F(Declarations, APidGivesAWebClientNoRightToLaunch) {
  RawPeer web = hypervisor.ConnectWebSocket();
  // Written as raw text in order to repeat the pid key. The peer is still treated as a web client,
  // for which this pool creates no process.
  web.Send(R"({"_":"createNode","pool":"web","pid":1234,"pid":1234})");
  web.Receive("setId");
  EXPECT_EQ(web.Select("w"), std::nullopt);
  EXPECT_THAT(hypervisor.NodesOf("w"), IsEmpty());
}

TEST_F(Declarations, AFailedListenerEndsTheNodeAndTheRestOfItsList) {
  RawPeer worker = hypervisor.Connect();
  // Both entries are invalid. The first one ends the node, and the second must not be worked on
  // after that; nothing is logged for either.
  worker.SendDeclaration("p", members(R"({"listen":[{"type":1,"shm":0},{"type":2,"port":0}]})"));
  EXPECT_TRUE(worker.WaitUntilClosed());
  EXPECT_THAT(hypervisor.NodesOf("p"), IsEmpty());
  EXPECT_THAT(hypervisor.Errors().Lines(), IsEmpty());
}

TEST_F(Declarations, AFullPoolHandsItsFreeNodeOutAndALeavingClientIsNotServedAgain) {
  RawPeer worker = hypervisor.Connect();
  worker.Declare("w");
  EXPECT_EQ(client.Select("w", members(R"({"noQueuing":true})")), worker.Id());
  // The client holds the only node and queues for it again. The sync puts this request ahead of
  // the one from the next client.
  client.SendSelection("w");
  client.Sync();
  RawPeer next = hypervisor.Connect();
  next.Declare("client");
  next.SendSelection("w");
  EXPECT_FALSE(next.HasReceived("id!"));

  // Leaving frees the worker and must also drop the client's own queued request, which is the
  // older one. Otherwise the worker would go to a client that no longer exists.
  client.Close();
  EXPECT_EQ(next.Receive("id!").ReadInt32("id"), worker.Id());
  const std::vector<JSON::JIStream> holders = hypervisor.NodesOf("w").at(0).ReadObjects("clients");
  ASSERT_EQ(holders.size(), 1U);
  EXPECT_EQ(holders[0].ReadInt32("id"), next.Id());
}

TEST_F(Declarations, ARequestThatIsWithdrawnDuringTheLaunchIsNotServedLater) {
  Launch();
  // No node has been assigned yet, hence the id -1; the request is found by its number 1, the
  // client's first selection.
  client.Send(R"({"_":"closeId","pool":"w","uniqueId":1,"hypervisorId":0,"id":-1})");
  EXPECT_EQ(client.Receive("id!").ReadInt32("status"), 2);
  EXPECT_TRUE(hypervisor.WaitForNodes("w", 0));
  // The withdrawal has been answered once, and the end of the launch must not bring a second
  // answer.
  EXPECT_FALSE(client.HasReceived("id!"));
}

TEST_F(Declarations, AnInventedProcessEndChangesNothing) {
  Launch();
  // The client makes up ten keys for a message about an ended process. The launched node must
  // still be expected and the request still waiting.
  for (uint64_t key = 0; key < 10; ++key) client.Send(members(R"({"_":"processEnd"})").Add("data", key));
  EXPECT_FALSE(client.HasReceived("id!"));
  EXPECT_EQ(hypervisor.NodesOf("w").size(), 1U);
}

}  // namespace
}  // namespace QZ::Testing
