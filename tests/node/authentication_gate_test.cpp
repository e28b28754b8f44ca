/*
 * Exercises the authentication that a worker demands of whoever connects to it. A scripted
 * hypervisor admits the worker with or without credentials, a test CAS server issues tickets, and
 * a second scripted peer dials the worker's WebSocket and sends raw messages. The tests then look
 * at three places: the events the worker recorded, the errors its site reported, and what reached
 * the hypervisor. A worker has to be started through the fixture before anything dials, since that
 * is where its URL is obtained.
 */
#include <qz/auth/granting.h>
#include <qz/core/json/jostream.h>

#include "auth/secret_masking.h"
#include "node/node_fixture.h"
#include "support/cas_server.h"
#include "support/environment.h"
#include "support/scripted_hypervisor.h"
#include "transport/web_socket_client.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;

// Contains characters that must be percent-encoded inside another URL, so a request that pastes
// the address in unencoded is noticed.
constexpr char kService[] = "https://app/?a=b";

class Gate : public testing::Test {
 protected:
  std::string Credentials(bool waiting) const {
    JSON::JOStream credentials;
    credentials.Add("from", "test").Add("keywardURL", cas.Url()).Add("waitingCredentials", waiting);
    // A fragment that starts with a comma, made to be spliced into a JSON object that already has
    // members.
    return R"(,"credentials":)" + credentials.ToString();
  }

  // The order matters: the node is launched, the hypervisor admits it as number 1, and only after
  // it was told to listen is there an endpoint and a URL. An unguarded worker gets no credentials
  // at admission and so demands no ticket.
  RecordingNode& StartWorker(RecordingNode* node, bool guarded = true) {
    site.Launch(node);
    workerLink = hypervisor.Admit(1, guarded ? Credentials(false) : "");
    endpoint = hypervisor.AskToListen(workerLink, ConnectionType::kWebSocket);
    url = PrivateServices::GetUrl(*node, ConnectionType::kWebSocket);
    return *node;
  }

  /// A WebSocket connection to the worker on which the test speaks for itself.
  Client Dial() { return outsider.GetEngine().ConnectWebSocket(makeClientId(0, 1), url, {}); }

  Client DialWithTicket(const std::string& ticket) {
    const Client connection = Dial();
    JSON::JOStream proof;
    // The proof travels as subMessage of setPool, the form that a guarded worker expects as the
    // first message.
    proof.Add("_", "proxyValidate").Add("serviceURL", kService).Add("serviceTicket", ticket);
    JSON::JOStream introduction;
    introduction.Add("_", "setPool")
        .Add("pool", "web")
        .Add("hypervisorId", 0)
        .Add("id", ++lastPeer)
        .Add("subMessage", proof);
    outsider.Send(connection, introduction.ToString(), HeaderType::kControl);
    // Sent right behind the introduction without waiting for a verdict. A worker that records this
    // text has accepted the peer.
    outsider.Send(connection, "first message");
    return connection;
  }

  static bool IsDisconnected(const Client& connection) {
    // Closing is asynchronous, so this polls; false means that the connection was still open when
    // the wait ran out.
    return waitUntil([&] { return connection.IsClosing(); });
  }

  // The order of these members matters: the site is built from the context of the hypervisor, and
  // destruction in reverse takes the site down while the hypervisor and the CAS server still
  // exist.
  CasServer cas;
  ScriptedHypervisor hypervisor;
  ScriptedHypervisor outsider;
  Site site{hypervisor.SocketContext()};
  Client workerLink;
  std::string endpoint;
  std::string url;
  int lastPeer = 10;
};

TEST_F(Gate, AWebNodeShowsOneTicketToTheHypervisorAndAnotherToTheWorker) {
  auto* greeter = new RecordingNode("worker");
  // Answers from within the connect callback, which shows that the identity is already known
  // there.
  greeter->onNodeConnect = [greeter](const ChannelId& peer, const ChannelInfos& identity) {
    NodeId id;
    greeter->GetNodeId(peer, id);
    return greeter->SendText(id, "welcome " + identity.StdTenantId());
  };
  RecordingNode& worker = StartWorker(greeter);
  Site web(
      hypervisor.WebContext([this](const Granting&, ZRTUnicodeString& serviceUrl, ZRTUnicodeString& ticket) {
        serviceUrl = ZRTUnicodeString(kService);
        // Each call issues a new ticket, so the hypervisor and the worker are not shown the same
        // one.
        ticket = ZRTUnicodeString(cas.IssueServiceTicket("ann", kService));
        return kOk;
      }));
  RecordingNode& client = web.Launch("client", NodeSettings().SetTenant("acme-eu"));
  NodePool pool;
  NodeId id;
  // Connect and Select come before the hypervisor has admitted the client, so their requests have
  // to be held back.
  client.Connect("worker", pool);
  pool.Select(id);

  const Client link = hypervisor.Admit(2, Credentials(true));
  const JSON::JIStream request = hypervisor.Take("id?").message;
  // The line before the last one is the proof, directly ahead of the id? request, so the client
  // authenticated before it released what it had held.
  EXPECT_THAT(hypervisor.Log().Lines().end()[-2], testing::HasSubstr("proxyValidate"))
      << "ahead of what was held";
  // The answer is the client's own request with a few members replaced, which keeps the other
  // members it came with.
  hypervisor.Send(link,
                  JSON::JOStream(request).Add("_", "id!").Add("hypervisorId", 0).Add("id", 1).ToString());
  // The endpoint is the fragment that the worker announced, and the credentials bring their own
  // comma. They tell the client that it must show a ticket to the worker too.
  hypervisor.Send(
      link, R"({"_":"connect!","hypervisorId":0,"id":1,"pool":"worker","name":{"hypervisorId":0,"id":2},)" +
                endpoint + Credentials(true) + "}");

  EXPECT_EQ(client.SendTextAndWait(id, "hello"), kOk);
  EXPECT_THAT(worker.events.Lines(), ElementsAre("OnHypervisorConnect", "OnNodeConnect ann", "OnText hello"));
  // The tenant "acme-eu" reaches the worker as "ACME".
  EXPECT_THAT(client.Texts(), ElementsAre("welcome ACME"));
}

TEST_F(Gate, WithoutOneTheOrdersOfAStrangerAreMereTexts) {
  RecordingNode& worker = StartWorker(new RecordingNode("worker"), /*guarded=*/false);
  const Client stranger = Dial();
  for (const std::string order : {R"({"_":"setId","id":7})", R"({"_":"stop"})", R"({"_":"close"})"}) {
    // Sent without a control header, so the worker hands these to its handler as plain text and
    // obeys none of them.
    outsider.Send(stranger, order);
    ASSERT_TRUE(worker.events.WaitFor("OnText " + order));
  }
  EXPECT_FALSE(worker.IsStopped());
}

TEST_F(Gate, AWorkerLimitedToItsFirstUserRefusesASecond) {
  RecordingNode& worker = StartWorker(new RecordingNode("worker", NodeSettings().SetLimitToFirstCASUser()));
  DialWithTicket(cas.IssueServiceTicket("ann", kService));
  // Ann must have been let in before Bob dials, or he could become the first user.
  ASSERT_TRUE(worker.events.WaitFor("first message"));

  EXPECT_TRUE(IsDisconnected(DialWithTicket(cas.IssueServiceTicket("bob", kService))));
  // A user's ticket proves nothing about the node that he claims to be, which is not told rejected.
  hypervisor.Sync(workerLink);
  // The preceding sync lets anything the worker has sent arrive first; without it a count of 0
  // might only mean too early.
  EXPECT_EQ(hypervisor.Log().Count("clientRejected"), 0u);
  EXPECT_THAT(
      site.errors.Lines("A node from pool 'worker' "),
      ElementsAre("Unexpected user <bob> while expecting <ann>", "rejects a Connection and closes it"));
  EXPECT_THAT(worker.Texts(), ElementsAre("first message"));
}

TEST_F(Gate, ATicketIsOneParameterAndAppearsInNoError) {
  // The copy inside the lambda shares its entries with this one, so the test can read here what
  // the client recorded.
  const Journal requests;
  PrivateServices::SetHttpClient(site.context,
                                 [requests](const std::string& request, std::string& response, int) {
                                   requests.Add(request);
                                   response = casFailureXml();
                                   // The return value of the HTTP client has to reappear as the 7
                                   // at the end of the error message.
                                   return 7;
                                 });
  RecordingNode& worker = StartWorker(new RecordingNode("worker"));
  EXPECT_TRUE(IsDisconnected(DialWithTicket("ST-1&x=y")));
  // The & and = of the ticket arrive as %26 and %3D. Unencoded, "ST-1&x=y" would add a parameter x
  // to the request.
  EXPECT_THAT(requests.Lines(cas.Url()),
              ElementsAre("/proxyValidate?ticket=ST-1%26x%3Dy&service=https%3A%2F%2Fapp%2F%3Fa%3Db"));
  EXPECT_EQ(site.errors.Count("cannot validate the following Credentials: " + cas.Url() + " - " + kService +
                              " - 7"),
            1u);

  const Client sloppy = Dial();
  // The text breaks off inside the ticket, so it cannot be parsed, and yet the report must mask
  // the value.
  outsider.Send(sloppy, R"({"serviceTicket": "ST-1 cut short)");
  ASSERT_TRUE(
      site.errors.WaitFor(R"(received, before Authentication, an invalid message: {"serviceTicket": "**)"));
  // An unreadable message is reported without ending the connection; a readable one that is not
  // the expected introduction closes it.
  EXPECT_FALSE(sloppy.IsClosing());
  outsider.Send(sloppy, R"({"_":"proxyValidate","serviceTicket":"ST-1"})");
  EXPECT_TRUE(IsDisconnected(sloppy));
  EXPECT_EQ(site.errors.Count("ST-1"), 0u);
  EXPECT_THAT(worker.events.Lines(), ElementsAre("OnHypervisorConnect"));
}

TEST_F(Gate, NothingPassesForTheNodesOwnBusiness) {
  // Starts as true, so the final check passes only if the handler has run and found no
  // interruption.
  bool interrupted = true;
  auto* node = new RecordingNode("worker");
  node->onMessage = [&](const Message&, Channel& channel) { interrupted = channel.IsInterrupted(); };
  RecordingNode& worker = StartWorker(node);
  for (const char* text :
       {R"({"_":"setId","id":9,"credentials":{}})", R"({"_":"clientClosed"})", R"({"_":"setPool","id":9})"}) {
    const Client intruder = Dial();
    // The three messages differ in header type: a stopping order, a plain text and a subscription.
    // None may take effect on a peer that has not authenticated.
    outsider.Send(intruder, R"({"_":"callOnNodeStopping","delayedTimeout":1})", HeaderType::kNodeStopping);
    outsider.Send(intruder, text);
    outsider.Send(intruder, R"({"topic":1})", HeaderType::kSubscribe);
    EXPECT_TRUE(IsDisconnected(intruder)) << text;
  }
  // One report for each of the three intruders, although each has sent three messages.
  EXPECT_EQ(
      site.errors.Count("doesn't receive the setPool with the proxyValidate as subMessage. It receives: "),
      3u);

  DialWithTicket(cas.IssueServiceTicket("ann", kService));
  ASSERT_TRUE(worker.events.WaitFor("first message"));
  EXPECT_THAT(worker.events.Lines(),
              ElementsAre("OnHypervisorConnect", "OnNodeConnect ann", "OnText first message"));
  // The stopping order of the intruders has left no mark that a later message of an accepted user
  // could see.
  EXPECT_FALSE(interrupted);
}

TEST_F(Gate, TheUserHasTheLastWord) {
  // Set before the node is launched, so that it starts as one that was launched for its pool.
  const ScopedEnv launchedForThePool("QZ_NODE_INDEX", "worker:3");
  auto* node = new RecordingNode("worker");
  node->onNodeConnect = [](const ChannelId&, const ChannelInfos& identity) {
    // The two results differ in reach: kFail turns away this one peer, while kAborted also stops
    // the worker.
    return identity.StdCASUser() == "ann" ? kFail : kAborted;
  };
  RecordingNode& worker = StartWorker(node);

  EXPECT_TRUE(IsDisconnected(DialWithTicket(cas.IssueServiceTicket("ann", kService))));
  // Here the hypervisor is told of the rejection, as the ticket was valid and the node itself
  // refused. Sending it back as clientRemoved is what brings the disconnect event.
  hypervisor.Send(
      workerLink,
      JSON::JOStream(hypervisor.Take("clientRejected").message).Add("_", "clientRemoved").ToString());
  ASSERT_TRUE(worker.events.WaitFor("OnNodeDisconnect"));
  DialWithTicket(cas.IssueServiceTicket("bob", kService));
  ASSERT_TRUE(worker.events.WaitFor("OnHypervisorDisconnect"));
  EXPECT_THAT(site.errors.Lines("A node from pool 'worker' returns "),
              ElementsAre("E_FAIL from OnNodeConnect", "E_ABORT from OnNodeConnect and is stopped"));
  // Both peers sent a text behind their introduction, and neither text may reach the handler.
  EXPECT_THAT(worker.Texts(), ElementsAre());
}

/// A stranger's text in a report is printable and cut, so that it makes up no line of the worker's log, of a
/// console or of its hypervisor's error history, and costs them little.
TEST_F(Gate, AStrangersTextIsQuotedBrieflyAndOnOneLine) {
  constexpr std::size_t kLong = 60'000;
  constexpr std::size_t kBound = 1024;
  // Line feeds would start a line that looks like a log entry; the carriage return and the escape
  // sequence would let a terminal overwrite the current one.
  const std::string forged = "\n2026-01-01 00:00:00.000000 [Praxwell] [pid: 1] ERROR: forged\r\x1b[2K";
  // Line feeds and carriage returns are blanks of JSON: this one parses.
  const std::string unnamed =
      "{\"_\":\"nosuch\",\n\"2026-01-01 00:00:00.000000 [Praxwell] [pid: 1] ERROR: "
      "forged\":1,\r\n\"more\":\"";
  // The first two texts are not JSON. The last two parse but name an unknown message. Each kind
  // comes short and long, since the long ones must also be cut.
  const std::string texts[] = {"{" + forged, "{" + std::string(kLong, 'x') + forged, unnamed + "\"}",
                               unnamed + std::string(kLong, 'y') + "\"}"};
  RecordingNode& worker = StartWorker(new RecordingNode("worker"));
  std::vector<Client> strangers;
  for (const std::string& text : texts) {
    strangers.push_back(Dial());
    outsider.Send(strangers.back(), text);
  }
  // Two reports for the texts that do not parse and two each for the others: 2 + 2 * 2 = 6.
  constexpr std::size_t kReports = 6;  // The last two also say that the connection is closed.
  ASSERT_TRUE(site.errors.WaitFor("A node from pool 'worker' ", kReports));

  // The cast matters where char is signed: bytes from 0x80 up would be negative and pass for
  // control characters.
  const auto isControl = [](char byte) { return static_cast<unsigned char>(byte) < 0x20; };
  for (const std::string& line : site.errors.Lines("A node from pool 'worker' ")) {
    EXPECT_FALSE(std::ranges::any_of(line, isControl)) << line.substr(0, 100);
    EXPECT_LE(line.size(), kBound) << line.substr(0, 100);
  }
  // The same reports go to the hypervisor, one message each, and must keep to the same limits
  // there.
  for (std::size_t report = 0; report < kReports; ++report) {
    const std::string text = hypervisor.Take("publishError").message.ReadStdString("message");
    EXPECT_FALSE(std::ranges::any_of(text, isControl)) << text.substr(0, 100);
    EXPECT_LE(text.size(), kBound) << text.substr(0, 100);
  }
  // Only the two long texts, each a little over 60,000 bytes, are marked as cut.
  EXPECT_EQ(site.errors.Count("[cut from 60"), 2u);

  // The address that a stranger gives for its service, with a ticket that proves nothing.
  const Client liar = Dial();
  JSON::JOStream proof;
  // The forged lines now sit in a well-formed introduction, inside the address that the error
  // message quotes.
  proof.Add("_", "proxyValidate").Add("serviceURL", kService + forged + std::string(kLong, 'z'));
  proof.Add("serviceTicket", "ST-forged");
  JSON::JOStream introduction;
  introduction.Add("_", "setPool")
      .Add("pool", "web")
      .Add("hypervisorId", 0)
      .Add("id", 1)
      .Add("subMessage", proof);
  outsider.Send(liar, introduction.ToString(), HeaderType::kControl);
  ASSERT_TRUE(site.errors.WaitFor("cannot validate the following Credentials: "));
  for (const std::string& line : site.errors.Lines("A node from pool 'worker' cannot validate")) {
    EXPECT_FALSE(std::ranges::any_of(line, isControl)) << line.substr(0, 100);
    EXPECT_LE(line.size(), kBound) << line.substr(0, 100);
  }

  // Beside the stranger, a user with a ticket is served.
  DialWithTicket(cas.IssueServiceTicket("ann", kService));
  ASSERT_TRUE(worker.events.WaitFor("first message"));
}

TEST(SecretMasking, HidesTheValuesAndNothingElse) {
  // Only string values of the exact names are replaced: "keys" and the number 1 stay, as do the
  // blanks around the colon. The escaped quote in a\"b does not end the value, or the rest of it
  // would show.
  EXPECT_EQ(maskSecrets(R"({"key" : "a\"b","keys":"c","sub":{"serviceTicket":"d"},"key":1})"),
            R"({"key" : "**","keys":"c","sub":{"serviceTicket":"**"},"key":1})");
  // A text that breaks off inside the value is masked to its end and gets no closing quote. The
  // final backslash has nothing after it to escape.
  EXPECT_EQ(maskSecrets(R"("key":"ends in \)"), R"("key":"**)");
}

}  // namespace
}  // namespace QZ::Testing
