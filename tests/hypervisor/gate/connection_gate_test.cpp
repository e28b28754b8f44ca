#include <csignal>

#include "gate_fixture.h"
#include "hypervisor/hypervisor_impl.h"
#include "node/context_impl.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

constexpr char kRejection[] = "The hypervisor rejects and closes a Connection";
// In the journal the CAS URL, the service URL and a number follow: 0 where the server refused the
// ticket, 99 where the authentication process was killed.
constexpr char kRefusal[] = "The hypervisor cannot validate the following Credentials: ";

using HypervisorGate = GateFixture;

/// With and without the authentication node.
class EitherGate : public HypervisorGate, public testing::WithParamInterface<bool> {
 protected:
  // True adds `useSubProcess` to the same section, so both variants must show identical behaviour
  // to the peers.
  JSON::JOStream Section() const { return GetParam() ? ThroughNode() : InProcess(); }
};

INSTANTIATE_TEST_SUITE_P(Validation, EitherGate, testing::Bool());

TEST_P(EitherGate, OnlyWebSocketPeersAreToldToLogIn) {
  Start(Section());
  RawPeer local = hypervisor->Connect();
  local.SendDeclaration("local");
  // A peer of the plain port learns the URL too, but without `waitingCredentials`, the member that
  // tells a WebSocket peer to log in.
  const JSON::JIStream told = local.Receive("setId").ReadObject("credentials");
  EXPECT_EQ(told.ReadStdString("keywardURL"), cas.Url());
  EXPECT_FALSE(told.Exist("waitingCredentials"));

  RawPeer page = hypervisor->ConnectWebSocket();
  // The page asks without having declared itself. The single property of the answer is the
  // credentials, so no part of the graph comes along.
  const JSON::JIStream answer = page.Ask(R"({"_":"graph"})");
  EXPECT_EQ(answer.GetPropertiesCount(), 1u);
  // Comparing the raw text also catches additional members. The 60 seconds are a default, as the
  // section sets no timeout.
  EXPECT_EQ(answer.ReadRawObject("credentials").ToString(),
            R"({"from":"QZ.Hypervisor","keywardURL":")" + cas.Url() +
                R"(","onPremiseMode":false,"timeoutInSeconds":60,"waitingCredentials":true})");
  LogIn(page);
  EXPECT_THAT(Errors().Lines(), IsEmpty());
}

TEST_P(EitherGate, ARefusedTicketIsOneParameterAndIsWrittenNowhere) {
  Start(Section());
  RawPeer peer = hypervisor->ConnectWebSocket();
  peer.Declare("web");
  // The appended "torn" makes the message invalid JSON while it still contains a ticket. It must
  // not close the connection, because the proper proof follows on the same one.
  peer.Request(Proof("ST-1&x=y").ToString() + "torn");
  peer.Send(Proof("ST-1&x=y"));
  ASSERT_TRUE(peer.WaitUntilClosed());

  const auto requests = cas.Http().Requests();
  ASSERT_THAT(requests, SizeIs(1));
  // The `&` and `=` of the ticket arrive as %26 and %3D. Unescaped, `ST-1&x=y` would end the
  // ticket at `ST-1` and add a parameter `x`.
  EXPECT_EQ(requests[0].target, "/proxyValidate?ticket=ST-1%26x%3Dy&service=https%3A%2F%2Fapp%2F%3Fa%3Db");
  const std::string sender = " from a node 'web'";
  // Exactly these three lines, in this order. The invalid message is quoted with `**` in the place
  // of the ticket, which is why the expected text is built by `Proof("**")`.
  EXPECT_THAT(Errors().Lines(),
              ElementsAre("The hypervisor received, before Authentication, an invalid message: " +
                              Proof("**").ToString() + "torn" + sender,
                          kRefusal + cas.Url() + " - " + kService + " - 0" + sender, kRejection + sender));
  EXPECT_THAT(events.Events("qzAuthenticationRejected"), SizeIs(1));
  EXPECT_FALSE(events.Mentions("ST-1"));
  EXPECT_TRUE(hypervisor->WaitForNodes("web", 0));
}

TEST_P(EitherGate, NobodyGetsInWithoutTheServersWord) {
  Start(Section());
  // A server error, a body that is no CAS answer, and a success that names an empty user: none of
  // them may count as a login.
  const HttpServer::Reply replies[] = {{500, ""}, {200, "<html>"}, {200, casSuccessXml("")}};
  for (const HttpServer::Reply& reply : replies) {
    cas.Http().Route("/proxyValidate", reply);
    RawPeer peer = hypervisor->ConnectWebSocket();
    peer.Send(ProofFor("ann"));
    // The revision is requested right behind the proof, so an answer would mean that the request
    // was let through. An empty result stands for no answer.
    EXPECT_THAT(peer.Request(R"({"_":"revision"})"), IsEmpty()) << reply.body;
    EXPECT_TRUE(peer.WaitUntilClosed());
  }
  RawPeer withoutTicket = hypervisor->ConnectWebSocket();
  withoutTicket.Send(Proof(""));
  EXPECT_TRUE(withoutTicket.WaitUntilClosed());
  // An empty ticket is refused without asking the server: three requests for four rejected
  // connections.
  EXPECT_THAT(cas.Http().Requests(), SizeIs(3));
  EXPECT_EQ(Errors().Count(kRejection), 4u);
}

TEST_P(EitherGate, AStrangerAchievesNothing) {
  Start(Section());
  RawPeer worker = hypervisor->Connect();
  const int32_t workerId = worker.Declare("worker");

  // Each of these ends the connection of a peer that has not logged in: declaring the pool name of
  // the authentication node, publishing an error, and sending 65537 bytes, one more than 64 KiB.
  const std::function<void(RawPeer&)> fatal[] = {
      [](RawPeer& peer) { peer.SendDeclaration("qz.local.authentication"); },
      [](RawPeer& peer) { peer.Send(R"({"_":"publishError","message":"forged"})"); },
      [](RawPeer& peer) { peer.Send(std::string(65537, ' ')); },
  };
  for (const auto& attempt : fatal) {
    RawPeer stranger = hypervisor->ConnectWebSocket();
    attempt(stranger);
    // Once its connection is closing, it must not get past the gate either.
    stranger.SendDeclaration("late");
    EXPECT_TRUE(stranger.WaitUntilClosed());
  }
  EXPECT_EQ(Errors().Count("oversized message"), 1u);

  RawPeer stranger = hypervisor->ConnectWebSocket();
  // Naming the index of an existing node must not hand over that node's id.
  EXPECT_NE(stranger.Declare("worker", JSON::JOStream().Add("index", workerId)), workerId);
  // None of the next three messages closes the connection, so their lack of effect is checked
  // below, once the gate has read them all.
  stranger.Send(R"({"stopOptions":0})", HeaderType::kHypervisorStop);
  stranger.Send(R"({"_":"setId","hypervisorId":0,"id":1})");
  stranger.SendSelection("echo");
  SyncWithGate(stranger);

  RawPeer requester = hypervisor->Connect();
  requester.Declare("requester");
  // Equal nodes take turns, so two selections are needed: had the stranger's "worker" become
  // available, one of them would have returned its id.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(requester.Select("worker"), workerId);
  // The stranger's selection must not have launched a node of the configured pool "echo".
  EXPECT_THAT(hypervisor->NodesOf("echo"), IsEmpty());
  EXPECT_THAT(hypervisor->NodesOf("late"), IsEmpty());
  EXPECT_EQ(Errors().Count("forged"), 0u);
}

TEST_F(HypervisorGate, ADeclaredNodeIsOfferedOnlyOnceItHasLoggedIn) {
  Start(InProcess());
  RawPeer requester = hypervisor->Connect();
  requester.Declare("requester");
  RawPeer web = hypervisor->ConnectWebSocket();
  const int32_t webId = web.Declare("web");

  // Sent without waiting for the answer, as there is none until the web node has logged in.
  requester.SendSelection("web");
  EXPECT_FALSE(requester.HasReceived("id!"));
  LogIn(web);
  // The selection is not sent again: the one that was waiting is answered by the login.
  EXPECT_EQ(requester.Receive("id!").ReadInt32("id"), webId);
}

TEST_F(HypervisorGate, TheGridHearsOfANodeOnlyOnceItHasLoggedIn) {
  Start(InProcess());
  TestHypervisor other(JSON::JOStream().Add("authentication", InProcess()).ToString());
  ASSERT_EQ(other.Impl().Link("127.0.0.1", hypervisor->Port()), kOk);
  RawPeer web = hypervisor->ConnectWebSocket();
  web.Declare("web");
  // Declared after "web" and on the plain port, where no login is needed. Once the other
  // hypervisor knows "later", news of "web" would have reached it as well, which gives the check
  // for its absence a meaning.
  RawPeer later = hypervisor->Connect();
  later.Declare("later");

  ASSERT_TRUE(other.WaitForNodes("later", 1));
  EXPECT_THAT(other.NodesOf("web"), IsEmpty());
  LogIn(web);
  EXPECT_TRUE(other.WaitForNodes("web", 1));
}

TEST_F(HypervisorGate, StoresAndMappersWaitForTheLogin) {
  const TempDir folder;
  Start(InProcess(), [&](HypervisorSettingsImpl& settings) {
    // The script appends its second argument, the port, to a file, so the file lists each port for
    // which the mapper ran.
    settings.reverseProxyMapper = folder.WriteScript("mapper", "echo $2 >> " + folder.Path("mapped"));
  });
  RawPeer stranger = hypervisor->ConnectWebSocket();
  stranger.Declare("qz.local.store.a", members(R"({"listen":[{"type":3,"port":4001,"onlyLocal":true}]})"));
  RawPeer user = hypervisor->ConnectWebSocket();
  user.Declare("qz.local.store.b", members(R"({"listen":[{"type":3,"port":4002,"onlyLocal":true}]})"));
  LogIn(user);

  EXPECT_THAT(events.Texts("qzStoreCreation"), ElementsAre("qzStoreCreation(b)"));
  ASSERT_THAT(Errors().Lines(), IsEmpty());
  // The comparison is exact: a line for port 4001 of the stranger's store would make it fail.
  EXPECT_TRUE(waitUntil([&] { return folder.Read("mapped") == "4002\n"; })) << folder.Read("mapped");
}

TEST_F(HypervisorGate, ASilentNodeIsDisconnectedAndOneThatLoggedInStays) {
  // The user connects before the silent node. When the silent one has run out of its 4 seconds,
  // the user's have passed too, so the `Sync` below shows that a login ends the deadline.
  Start(InProcess().Add("timeoutInSeconds", 4));
  RawPeer user = hypervisor->ConnectWebSocket();
  user.SendDeclaration("user");
  LogIn(user);
  RawPeer silent = hypervisor->ConnectWebSocket();
  silent.Declare("silent");

  EXPECT_TRUE(silent.WaitUntilClosed());
  user.Sync();
  EXPECT_THAT(Errors().Lines(),
              ElementsAre("The hypervisor did not receive the Credentials in time and closes "
                          "the Connection from a node 'silent'"));
  EXPECT_THAT(hypervisor->NodesOf("silent"), IsEmpty());
}

TEST_F(HypervisorGate, MessagesWaitForTheVerdictAndKeepTheirOrder) {
  Start(ThroughNode());
  RawPeer insider = hypervisor->ConnectWebSocket();
  LogIn(insider);

  // Each is answered when it reaches the router, which shows the order; none is dropped, however many.
  constexpr char kRequest[] = R"({"_":"nbHypervisors"})";
  constexpr char kAnswer[] = "nbHypervisors!";
  constexpr int kRequests = 3000;
  cas.Http().Hold();
  RawPeer peer = hypervisor->ConnectWebSocket();
  peer.Send(ProofFor("bob"));
  // The second proof must not start a second validation. The count at the end is 2: one for the
  // insider and one for this peer.
  peer.Send(ProofFor("bob"));
  std::vector<uint32_t> expected;
  for (int number = 0; number < kRequests; ++number) expected.push_back(peer.SendRequest(kRequest));
  // The gate has now read all 3000 requests, and the router has served somebody else in between. A
  // request that had slipped past the gate would show as a waiting answer.
  SyncWithGate(peer);
  insider.Sync();
  SyncWithGate(peer);

  EXPECT_FALSE(peer.HasWaiting(kAnswer));
  cas.Http().Release();
  // The first answer shows that the verdict has come, and that what is sent now goes behind the rest.
  std::vector<uint32_t> answered{peer.ReceiveAnswer(kAnswer)};
  expected.push_back(peer.SendRequest(kRequest));
  while (answered.size() < expected.size()) answered.push_back(peer.ReceiveAnswer(kAnswer));
  // No answer is left over, so no request was handled twice.
  EXPECT_FALSE(peer.HasReceived(kAnswer));
  EXPECT_EQ(answered, expected);
  EXPECT_THAT(cas.Http().Requests(), SizeIs(2)) << "one ticket for each connection";
}

TEST_F(HypervisorGate, AVerdictCountsOnlyForTheConnectionThatAskedForIt) {
  Start(ThroughNode());
  RawPeer before = hypervisor->ConnectWebSocket();
  // Anything that gets past the gate with this unknown command would leave "intruder" in the
  // journal, which the end of the test counts.
  before.Send(R"({"_":"intruder"})");
  SyncWithGate(before);
  cas.Http().Hold();
  RawPeer leaver = hypervisor->ConnectWebSocket();
  leaver.Send(ProofFor("bob"));
  // The validation must be under way before the peer leaves; otherwise no verdict would be
  // outstanding for a connection that is gone.
  ASSERT_TRUE(WaitForValidations(1));
  leaver.Send(R"({"_":"clientClosed"})");
  ASSERT_TRUE(leaver.WaitUntilClosed());

  // Opened after the leaver has gone and before its verdict comes, so a verdict credited to the
  // wrong connection could land here.
  RawPeer after = hypervisor->ConnectWebSocket();
  after.Send(R"({"_":"intruder"})");
  RawPeer user = hypervisor->ConnectWebSocket();
  user.Send(ProofFor("ann"));
  SyncWithGate(user);
  cas.Http().Release();
  user.Sync();

  // Nor does the word of a user count.
  for (int key = 0; key < 5; ++key) {
    // Five ids are tried because the test does not know which ones the waiting peers have. Were
    // one accepted, that peer would be logged in as eve and its "intruder" message would go
    // through.
    user.Send(members(R"({"_":"authenticationAnswer","hypervisorId":0})")
                  .Add("id", key)
                  .Add("xml", casSuccessXml("eve")));
  }
  user.Sync();
  SyncWithGate(before);
  SyncWithGate(after);
  EXPECT_EQ(Errors().Count("intruder"), 0u);
  // The one success is ann's: bob's connection had closed before the server replied.
  EXPECT_THAT(events.Events("qzAuthenticationSucceeded"), SizeIs(1));
}

TEST_F(HypervisorGate, ALostAuthenticationProcessLetsNobodyInAndIsReplaced) {
  Start(ThroughNode().Add("timeoutInSeconds", 3));
  const auto launched = hypervisor->GetContext().GetImpl()->GetProcessRegistry().GetPids();
  ASSERT_THAT(launched, SizeIs(1));

  cas.Http().Hold();
  RawPeer unlucky = hypervisor->ConnectWebSocket();
  unlucky.Send(ProofFor("ann"));
  ASSERT_TRUE(WaitForValidations(1));
  // SIGKILL cannot be caught, so the process has no chance to answer the pending validation or to
  // say goodbye.
  kill(launched[0], SIGKILL);
  EXPECT_TRUE(unlucky.WaitUntilClosed());
  EXPECT_EQ(Errors().Count(kRefusal + cas.Url() + " - " + kService + " - 99"), 1u);

  cas.Http().Release();
  // On a busy machine the new process may take longer to come up than one login waits.
  EXPECT_TRUE(waitUntil([&] {
    // Each attempt needs a new connection and a new ticket, since a failed login closes the
    // connection.
    RawPeer user = hypervisor->ConnectWebSocket();
    user.Send(ProofFor("ann"));
    return !user.Request(R"({"_":"revision"})").empty();
  }));
}

TEST_F(HypervisorGate, TheRegistryIsAskedOnceForEachTenant) {
  // Two servers with separate roles: `cas` acts as the registry, while `acme` is the CAS server
  // that the registry names for the tenant.
  CasServer acme;
  cas.Register("ACME", "keyward", acme.Url());
  Start(ThroughRegistry());

  RawPeer declaring = hypervisor->ConnectWebSocket();
  declaring.SendDeclaration("web", members(R"({"tenant":"ACME"})"));
  // This peer names no tenant itself. The forwarded host "acme-eu" must lead to the tenant ACME,
  // as the single registry request below confirms.
  RawPeer forwarded(hypervisor->WebSocketPort(), RawPeer::Link::kWebSocket, "X-Forwarded-Host: acme-eu\r\n");
  forwarded.SendDeclaration("web");
  for (RawPeer* peer : {&declaring, &forwarded}) {
    const JSON::JIStream credentials = peer->Receive("setId").ReadObject("credentials");
    EXPECT_EQ(credentials.ReadStdString("keywardURL"), acme.Url());
    EXPECT_TRUE(credentials.ReadBoolean("waitingCredentials"));
    peer->Send(Proof(acme.IssueServiceTicket("ann", kService)));
    peer->Sync();
  }

  RawPeer page = hypervisor->ConnectWebSocket();
  // The request itself gets no answer; the page receives the credentials instead, in the message
  // read next.
  EXPECT_THAT(page.Request(R"({"_":"graph","tenant":"ACME"})"), IsEmpty());
  EXPECT_EQ(page.Receive("").ReadObject("credentials").ReadStdString("keywardURL"), acme.Url());

  const auto requests = cas.Http().Requests();
  // Three connections of one tenant cause one lookup, so the later ones use what the first found.
  ASSERT_THAT(requests, SizeIs(1));
  EXPECT_EQ(requests[0].target, "/api/v1/platform/service/instance?platformId=ACME&serviceId=keyward");
  EXPECT_THAT(Errors().Lines(), IsEmpty());
}

TEST_F(HypervisorGate, ADeclarationThatTheRegistryFailsGivesItsPlaceBack) {
  Start(ThroughRegistry().Add("timeoutInSeconds", 3));
  const auto declare = [](RawPeer& peer, const std::string& tenant) {
    peer.SendDeclaration("echo", JSON::JOStream().Add("tenant", tenant));
  };
  // Builds the expected journal line for a tenant whose lookup failed.
  const auto failure = [&](const std::string& tenant) {
    return "The hypervisor is unable to retrieve the KeywardURL from the Corvane (" + cas.Url() +
           ") with the given tenant (" + tenant + ")";
  };

  RawPeer unknown = hypervisor->ConnectWebSocket();
  declare(unknown, "NOBODY");
  EXPECT_TRUE(unknown.WaitUntilClosed());
  EXPECT_EQ(Errors().Count(failure("NOBODY")), 1u);

  // With the registry silent, "SLOW" runs into the 3-second timeout, whereas "GONE" leaves while
  // its lookup is still pending.
  cas.Http().Hold();
  RawPeer patient = hypervisor->ConnectWebSocket();
  declare(patient, "SLOW");
  RawPeer leaver = hypervisor->ConnectWebSocket();
  declare(leaver, "GONE");
  // Makes sure that the declaration has been read before the connection closes.
  SyncWithGate(leaver);
  leaver.Close();
  EXPECT_TRUE(patient.WaitUntilClosed());
  cas.Http().Release();

  EXPECT_EQ(Errors().Count(failure("SLOW")), 1u);
  // Two rejections, for NOBODY and SLOW; the peer that left by itself is not reported.
  EXPECT_EQ(Errors().Count("The hypervisor rejects the node 'echo' due to authentication error"), 2u);

  RawPeer requester = hypervisor->Connect();
  requester.Declare("requester");
  // The pool allows one node, so a place still held by any of the three failed declarations would
  // prevent this launch.
  EXPECT_TRUE(requester.Select("echo")) << "the pool has room for its one node";
}

}  // namespace
}  // namespace QZ::Testing
