/*
 * Runs complete logins with real nodes: a client passes the hypervisor's gate with one ticket and
 * then shows a worker another. The fixture starts the worker, lets the client's grant callback
 * issue both tickets, and keeps the identity that the worker received, from which the tests look
 * up service URLs and request CAS sessions. Further tests cover the secret supplied by an external
 * program, a forged verdict, and the command line built from a template. `Start` comes before
 * `StartWorker`, and a worker must be connected before it is greeted.
 */
#include <deque>

#include <qz/auth/cas_session.h>
#include <qz/auth/granting.h>
#include <qz/core/environment.h>

#include "auth/authentication_settings_impl.h"
#include "gate_fixture.h"
#include "hypervisor/gate/message_bus_command.h"
#include "node/library_node.h"
#include "support/environment.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::SizeIs;

/// Real nodes on both sides of the gate.
class Login : public GateFixture {
 protected:
  RecordingNode& StartWorker(const NodeSettings& settings = {}) {
    auto* worker = new RecordingNode("worker", settings);
    // Keeps the identity of the peer that connected last, for `Identity()`.
    worker->Echo().onNodeConnect = [this](const ChannelId&, const ChannelInfos& identity) {
      identity_ = identity;
      return kOk;
    };
    EXPECT_TRUE(launchers_.emplace_back(hypervisor->GetContext()).Launch(*worker));
    // Without this wait a client could look for the worker before the hypervisor knows it.
    EXPECT_TRUE(worker->events.WaitFor("OnHypervisorConnect"));
    return *worker;
  }

  /// Logs a WebSocket node in as Ann, shows the worker a ticket of `user`, and returns what it answers.
  std::vector<std::string> GreetWorkerAs(const std::string& user, const NodeSettings& settings = {}) {
    const auto grant = [this, user](const Granting& granting, ZRTUnicodeString& url,
                                    ZRTUnicodeString& ticket) {
      askers.Add(granting.ForWhoStd() + " " + granting.KeywardURLStd());
      url = ZRTUnicodeString(kService);
      // The hypervisor is shown ann in every case; `user` appears in the ticket for the worker.
      // `GreetWorkerAs("bob")` thus passes the first gate as ann and meets the worker as bob.
      ticket =
          ZRTUnicodeString(cas.IssueServiceTicket(granting.ForWhoStd() == "worker" ? user : "ann", kService));
      return kOk;
    };
    auto* client = new RecordingNode("client", settings);
    const Context context("127.0.0.1:" + std::to_string(hypervisor->WebSocketPort()), false, grant);
    EXPECT_TRUE(launchers_.emplace_back(context).Launch(*client));
    NodePool pool;
    NodeId worker;
    client->Connect("worker", pool);
    pool.Select(worker);
    // A worker that refuses the ticket sends no echo, so the returned list is empty.
    client->SendTextAndWaitWithTimeout(worker, "hello", 30'000);
    return client->Texts();
  }

  /// Of the worker's last peer.
  const ChannelInfos& Identity() const { return identity_; }

  const Journal askers;

 private:
  ChannelInfos identity_;
  std::deque<NodesLauncher> launchers_;
};

TEST_F(Login, AWebNodePassesBothGatesAndTheWorkerKeepsToItsFirstUser) {
  Start(InProcess());
  RecordingNode& worker = StartWorker(NodeSettings().SetLimitToFirstCASUser());

  EXPECT_THAT(GreetWorkerAs("ann"), ElementsAre("hello"));
  // The order shows the two gates: the hypervisor asks for a ticket first, the worker second.
  EXPECT_THAT(askers.Lines(), ElementsAre("QZ.Hypervisor " + cas.Url(), "worker " + cas.Url()));
  EXPECT_THAT(cas.Http().Requests("/proxyValidate"), SizeIs(2));
  EXPECT_THAT(Errors().Lines(), IsEmpty());

  // The hypervisor does not send a second user there, and the worker refuses one who comes all the same.
  RawPeer bob = hypervisor->ConnectWebSocket();
  bob.Declare("client");
  LogIn(bob, "bob");
  bob.SendSelection("worker");
  // The worker is bound to ann by now, so bob's selection stays without an answer.
  EXPECT_FALSE(bob.HasReceived("id!"));
  EXPECT_THAT(GreetWorkerAs("bob"), IsEmpty());
  EXPECT_TRUE(Errors().WaitFor("Unexpected user <bob> while expecting <ann>"));
  // bob never got as far as a node connection: the worker still lists one, ann's.
  EXPECT_THAT(worker.events.Lines("OnNodeConnect "), ElementsAre("ann"));
}

TEST_F(Login, AWorkerFindsItsUsersServicesInTheRegistry) {
  cas.Register("ACME", "keyward", cas.Url());
  cas.Register("ACME", "files", "https://files");
  Start(ThroughRegistry());
  StartWorker();

  // The client writes "acme" and the registry knows "ACME": the tenant is brought to upper case
  // before the lookup.
  ASSERT_THAT(GreetWorkerAs("ann", NodeSettings().SetTenant("acme")), ElementsAre("hello"));
  EXPECT_EQ(Identity().GetStdURL("files"), "https://files");
  // An unregistered service yields an empty URL and a line in the journal rather than a failed
  // connection.
  EXPECT_EQ(Identity().GetStdURL("mail"), "");
  EXPECT_TRUE(Errors().WaitFor("unable to retrieve the service URL (mail) from the Corvane (" + cas.Url() +
                               ") with the given tenant (ACME)"));
}

TEST_F(Login, OnPremisesEverybodyHasTheSameTenantInTheRegistry) {
  cas.Register("OnPremise", "keyward", cas.Url());
  cas.Register("OnPremise", "files", "https://files");
  // The client names no tenant here; this mode makes "OnPremise" the one that is looked up.
  Start(ThroughRegistry().Add("onPremiseMode", true));
  StartWorker();

  ASSERT_THAT(GreetWorkerAs("ann"), ElementsAre("hello"));
  EXPECT_EQ(Identity().GetStdURL("files"), "https://files");
}

TEST_F(Login, TheMessageBusClientSuppliesTheSecretForSessions) {
  const TempDir folder;
  folder.WriteScript("java", R"(QZHypervisor secret $QZ_HYPERVISOR_PORT render s3cret && echo "$@")");
  // Set before `Start`, so that the launched "java" is found in this folder ahead of an installed
  // one.
  const ScopedEnv path("PATH", folder.Path() + ":" + getEnvAsString("PATH"));
  cas.AddService("render", "s3cret");
  JSON::JOStream management =
      members(R"({"casSecretManagementType":"cloud","casSecretManagementClasspath":"a.jar",
      "casSecretManagementLogback":"log.xml","casSecretManagementSettings":"bus.json"})");
  Start(InProcess().Add("casSecretManagement",
                        management.Add("casSecretManagementOutput", folder.Path("out"))));
  StartWorker();

  const std::string arguments =
      "-cp a.jar -DQZLOG_JAVA=log.xml qz.messagebus.MessageBusClient bus.json " + cas.Url() + "\n";
  // Waiting for the arguments therefore also waits for the secret, which the session request below
  // needs.
  ASSERT_TRUE(waitUntil([&] { return folder.Read("out").ends_with(arguments); })) << folder.Read("out");
  ASSERT_THAT(GreetWorkerAs("ann"), ElementsAre("hello"));
  const auto session = Identity().RequestCASSessionBySecret();
  ASSERT_TRUE(session && session->HasTGC());
  EXPECT_EQ(cas.Http().Requests("/api/v2/batch/ticket").at(0).Parameter("identifier"), "ann");

  // The server now expects another secret while the hypervisor still holds the old one. The
  // request fails twice, which with the earlier success makes 3.
  cas.AddService("render", "renewed");
  const auto refused = Identity().RequestCASSessionBySecret();
  EXPECT_TRUE(refused && !refused->HasTGC());
  EXPECT_THAT(cas.Http().Requests("/api/v2/batch/ticket"), SizeIs(3)) << "it tries twice";
  EXPECT_FALSE(events.Mentions("s3cret"));
}

TEST_F(Login, OnlyTheAuthenticationNodeIsBelieved) {
  Start(ThroughNode());
  cas.Http().Hold();
  RawPeer stranger = hypervisor->ConnectWebSocket();
  stranger.Send(Proof("made up"));
  ASSERT_TRUE(WaitForValidations(1));

  // An ordinary node in the role of a false validator: it connects to the hypervisor's own node
  // and sends a success for eve in the form of a verdict.
  LibraryNode accomplice("accomplice");
  ASSERT_EQ(accomplice.Start(*hypervisor->GetContext().GetImpl()), kOk);
  NodePool pool;
  NodeId client;
  accomplice.GetImpl().Connect("qz.local.hypervisor", pool);
  pool.Select(client);
  JSON::JOStream verdict = members(R"({"hypervisorId":0,"id":1})").Add("xml", casSuccessXml("eve"));
  accomplice.SendTextAndWait(client, verdict.ToMessage());
  // The connection is still up, so the missing login is not explained by a lost link.
  ASSERT_EQ(client.GetStatus(), Status::kConnected);

  cas.Http().Release();
  // With the real server's reply released, the invented ticket is refused and the request stays
  // unanswered.
  EXPECT_THAT(stranger.Request(R"({"_":"revision"})"), IsEmpty());
}

TEST(MessageBusCommand, FillsInTheFirstLineOfTheInstalledTemplate) {
  const TempDir folder;
  // The template has a placeholder twice, a Windows line end and a second line; the result keeps
  // the second `<settings>` as it stands and drops `\r` and "rest".
  folder.Write("resources/QZMessageBusClient.txt", "bus <settings> <keyward> <settings> [<logback>]\r\nrest");
  // The variable holds a list of folders separated by semicolons; the first does not exist, so the
  // search must go on to the second.
  const ScopedEnv installation("ZRTInstallPath", "/nowhere;" + folder.Path());
  AuthenticationSettingsImpl authentication;
  authentication.keywardURL = "http://cas";
  authentication.casSecretManagement.settings = "\"a b\"";
  // Without a management type there is no command to run.
  EXPECT_EQ(buildMessageBusClientCommand(authentication), std::nullopt);

  authentication.casSecretManagement.type = CASSecretManagement::Type::kCloud;
  // The quotes around the settings stay, and the unset logback leaves empty brackets.
  EXPECT_EQ(buildMessageBusClientCommand(authentication), "bus \"a b\" http://cas <settings> []");
}

}  // namespace
}  // namespace QZ::Testing
