/*
 * Plays scripted peers against a TestHypervisor to check how a client and a worker get linked and
 * parted. A client selects a node of a pool, the hypervisor asks that worker for a listener, and
 * the worker's answer becomes a connect order for the waiting client. The link then lasts until it
 * is closed, rejected or lost, and both ends hear of it. The first fixture works with plain links,
 * the second with a web port that is published through a reverse proxy. Messages are raw JSON, so
 * the sequence of sends and receives in a test is what drives the hypervisor.
 */
#include <gmock/gmock.h>

#include <qz/core/node_uid.h>

#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "support/test_hypervisor.h"
#include "support/wait.h"

namespace QZ::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::IsEmpty;

// The type is the one that the hypervisor asks for in its "listen?", and port 3005 lies inside the
// fixture's range 3000-3010, so this answer is accepted.
constexpr std::string_view kSocketListener = R"({"_":"listen!","type":2,"port":3005,"onlyLocal":true})";

// Completes a message with the node that it speaks of, which is the other end and not the sender:
// a client that gives a worker back sends about(worker, ...).
JSON::JOStream about(const RawPeer& peer, std::string_view message) {
  return members(message).Add("hypervisorId", 0).Add("id", peer.Id());
}

class Connections : public ::testing::Test {
 protected:
  // The worker declares first and so gets id 1, the client id 2. Expected texts below contain
  // these numbers, so swapping the two lines breaks them.
  void SetUp() override {
    worker.Declare("w", members(R"({"hostname":"there","lfu":true})"));
    client.Declare("client");
  }

  // Asks the hypervisor anew at each call, so two calls in a test can show a change. at(0) throws
  // if the pool has no node left.
  std::vector<JSON::JIStream> WorkerClients() { return hypervisor.NodesOf("w").at(0).ReadObjects("clients"); }

  // Stands before the peers because their initializers connect to it; being destroyed in reverse
  // order, the peers go first.
  TestHypervisor hypervisor{R"({"network":{"socketRange":"3000-3010"}})"};
  RawPeer worker = hypervisor.Connect();
  RawPeer client = hypervisor.Connect();
};

TEST_F(Connections, OrdersWaitForTheListenerWhichIsAskedOnce) {
  RawPeer second = hypervisor.Connect();
  second.Declare("client");
  // Selections are answered with the worker's id right away, although the worker has no listener
  // yet; what has to wait is the order to connect.
  EXPECT_EQ(client.Select("w"), worker.Id());
  EXPECT_EQ(second.Select("w"), worker.Id());
  // The range comes from the network settings, and lfu repeats what the worker declared.
  EXPECT_EQ(JSON::JOStream(worker.Receive("listen?")).ToString(),
            R"({"_":"listen?","lfu":true,"onlyLocal":true,"range":"3000-3010","type":2})");
  // The first question was consumed by Receive above, so a second one, asked for the second
  // client, would show up here.
  EXPECT_FALSE(worker.HasReceived("listen?"));
  EXPECT_FALSE(client.HasReceived("connect!"));
  EXPECT_TRUE(WorkerClients().at(0).ReadBoolean("pending"));

  // This one answer releases the orders of both clients.
  worker.Send(kSocketListener);
  JSON::JIStream order = client.Receive("connect!");
  // The name is not fixed by the test, so it has to go before the order is compared as text.
  order.Delete("uniqueName");
  // The ip is the hostname that the worker declared and the port is the one it answered with. Id 1
  // is the worker, while the id 2 inside the name is the client.
  EXPECT_EQ(
      JSON::JOStream(order).ToString(),
      R"({"_":"connect!","hypervisorId":0,"id":1,"ip":"there","name":{"hypervisorId":0,"id":2},"pool":"w","port":3005,"type":2})");
  EXPECT_EQ(second.Receive("connect!").ReadInt32("port"), 3005);
  EXPECT_FALSE(WorkerClients().at(0).Exist("pending"));
  EXPECT_EQ(WorkerClients().at(0).ReadInt32("pid"), -1);
}

TEST_F(Connections, APortOutsideTheRangeIsReportedAndNotRecorded) {
  client.Select("w");
  worker.Send(R"({"_":"listen!","type":2,"port":4000,"onlyLocal":true})");
  // The refusal sends nothing back to wait for, so the worker syncs before the log is read.
  worker.Sync();
  EXPECT_THAT(
      hypervisor.Errors().Lines(),
      ElementsAre(
          "Failed to validate connection settings for w (index:1): Invalid port: 4000 (expected 3000-3010)"));
  EXPECT_FALSE(client.HasReceived("connect!"));
}

TEST_F(Connections, ALinkLastsUntilItsLastSelectionIsClosed) {
  client.Select("w");
  client.Select("w");
  // The two selections share one link and are numbered 1 and 2. Closing number 1 is confirmed to
  // the client, but the worker hears nothing because number 2 still holds the link.
  client.Send(about(worker, R"({"_":"closeId","uniqueId":1})"));
  EXPECT_EQ(client.Receive("id!").ReadInt32("status"), 2);
  EXPECT_FALSE(worker.HasReceived("clientRemoved"));

  client.Send(about(worker, R"({"_":"closeId","uniqueId":2})"));
  EXPECT_EQ(worker.Receive("connect!").ReadInt32("type"), 4);
  // With the second selection closed nothing holds the link, and each end is told the id of the
  // other.
  EXPECT_EQ(worker.Receive("clientRemoved").ReadInt32("id"), client.Id());
  EXPECT_EQ(client.Receive("clientRemoved").ReadInt32("id"), worker.Id());
  EXPECT_THAT(WorkerClients(), IsEmpty());
}

TEST_F(Connections, BothEndsAreToldWhichLinkEnds) {
  // SendSelection returns the number that closeId needs later, while the uniqueName of the link
  // arrives in the answer.
  const int32_t selection = client.SendSelection("w");
  const std::string name = client.Receive("id!").ReadStdString("uniqueName");
  client.Send(about(worker, R"({"_":"closeId"})").Add("uniqueId", selection));
  EXPECT_EQ(worker.Receive("clientRemoved").ReadStdString("uniqueName"), name);
  EXPECT_EQ(client.Receive("clientRemoved").ReadStdString("uniqueName"), name);

  // A rejection that comes when the link is gone names the one it meant, not whatever links the two next.
  worker.Send(about(client, R"({"_":"clientRejected"})").Add("uniqueName", name));
  // The link has been removed by now, yet the client still gets an answer, with the name that the
  // rejection carried.
  EXPECT_EQ(client.Receive("clientRemoved").ReadStdString("uniqueName"), name);
}

TEST_F(Connections, ARejectionUnlinksAndIsReportedWithItsReason) {
  client.Select("w");
  // The worker is the sender, so the message names the client. Its reason ends up in the
  // hypervisor's log, and the link goes without any closeId from the client.
  worker.Send(about(client, R"({"_":"clientRejected","reason":"rude"})"));
  EXPECT_EQ(client.Receive("clientRemoved").ReadInt32("id"), worker.Id());
  EXPECT_THAT(WorkerClients(), IsEmpty());
  EXPECT_THAT(hypervisor.Errors().Lines(),
              ElementsAre("A node w has rejected a node client because of: rude"));
}

TEST_F(Connections, ASerializedIdIsResolvedOnlyForAHypervisorOfTheGrid) {
  JSON::JOStream request = about(worker, R"({"_":"unserializeId","pool":"w"})");
  // A fresh NodeUid is not the uuid of this hypervisor, so the pool and the id, though both right,
  // do not help.
  client.Send(request.Add("uuid", NodeUid().GetStringView()));
  EXPECT_EQ(client.Receive("id!").ReadInt32("status"), 2);

  // The same request with the hypervisor's own uuid, as its graph reports it, now resolves to the
  // worker.
  client.Send(request.Add("uuid", hypervisor.Ask(R"({"_":"graph"})").ReadStdString("uuid")));
  EXPECT_EQ(client.Receive("id!").ReadInt32("id"), worker.Id());
  // Resolving an id starts a link just as a selection does: the worker is asked for a listener.
  EXPECT_TRUE(worker.HasReceived("listen?"));
}

TEST_F(Connections, TheRecordOfAWebClientAnswersSelectionsUntilItsLastUseIsGone) {
  RawPeer web = hypervisor.ConnectWebSocket();
  web.Declare("web");
  web.Select("w");
  web.Select("w");
  worker.Send(about(web, R"({"_":"webAdded"})"));
  EXPECT_EQ(web.Receive("webAdded").ReadInt32("id"), worker.Id());
  web.Close();
  ASSERT_TRUE(hypervisor.WaitForNodes("web", 0));
  // The web client is gone from the list of nodes, but the worker still finds it by its pool and
  // gets the old id.
  EXPECT_EQ(worker.Select("web"), web.Id());

  // The web client was selected for twice, so one webRemoved leaves the record in place. The
  // second one ends it, and then the worker is told and its list of clients is empty.
  worker.Send(about(web, R"({"_":"webRemoved"})"));
  EXPECT_FALSE(worker.HasReceived("clientRemoved"));
  worker.Send(about(web, R"({"_":"webRemoved"})"));
  EXPECT_EQ(worker.Receive("clientRemoved").ReadInt32("id"), web.Id());
  EXPECT_THAT(WorkerClients(), IsEmpty());
}

TEST_F(Connections, AWorkerAttachesOnlyAWebClientThatItWasGiven) {
  RawPeer web = hypervisor.ConnectWebSocket();
  web.Declare("web");
  // No selection links the two yet, so the message must not reach the web client. The sync makes
  // sure that it has been handled before the check for silence.
  worker.Send(about(web, R"({"_":"webAdded"})"));
  worker.Sync();
  EXPECT_FALSE(web.HasReceived("webAdded"));

  // The same message passes once the client has selected the worker.
  web.Select("w");
  worker.Send(about(web, R"({"_":"webAdded"})"));
  EXPECT_EQ(web.Receive("webAdded").ReadInt32("id"), worker.Id());
}

/// A worker that has just declared the WebSocket port 9000 for a waiting web client.
class ReverseProxy : public ::testing::Test {
 protected:
  // The adjustment must come as an argument because the settings are needed when the hypervisor
  // starts. The peers follow, since they need its ports, and the web client selects before the
  // worker answers, so that it is already waiting when port 9000 is declared. On return the
  // hypervisor has handled that declaration.
  void Start(const std::function<void(HypervisorSettingsImpl&)>& adjust) {
    hypervisor.emplace("{}", adjust);
    worker.emplace(hypervisor->Port());
    // The forwarded host travels in the handshake; the mapper later gets it as an argument.
    web.emplace(hypervisor->WebSocketPort(), RawPeer::Link::kWebSocket, "X-Forwarded-Host: acme-eu\r\n");
    worker->Declare("w", members(R"({"hostname":"my host"})"));
    web->Declare("web");
    web->Select("w");
    worker->Send(
        about(*web, R"({"_":"listen!","type":3,"port":9000,"onlyLocal":true,"noSelfConnect":true})"));
    worker->Sync();
  }

  // Makes a script that writes its arguments to a file, each in angle brackets: 9000 and "my host"
  // give <9000><my host>, so a space within an argument cannot pass for two arguments. The text
  // goes to a temporary file that is then renamed, so a reader never meets half of it.
  std::string Recorder(const std::string& name) {
    return folder.WriteScript(name + ".sh",
                              "printf '<%s>' \"$@\" > $0.tmp && mv $0.tmp " + folder.Path(name));
  }

  // Waiting for a file that is not empty is enough, because the rename makes the whole text appear
  // at once. After a time-out the expectation fails and the result is empty.
  std::string ArgumentsOf(const std::string& name) {
    EXPECT_TRUE(waitUntil([&] { return !folder.Read(name).empty(); }));
    return folder.Read(name);
  }

  // Declared first and thus destroyed last, so the scripts are still there while the hypervisor
  // shuts down.
  TempDir folder;
  std::optional<TestHypervisor> hypervisor;
  std::optional<RawPeer> worker;
  std::optional<RawPeer> web;
};

TEST_F(ReverseProxy, WithoutOneTheClientIsSentToThePublicAddress) {
  Start([](HypervisorSettingsImpl& settings) { settings.publicAddress = "public"; });
  const JSON::JIStream order = web->Receive("connect!");
  // Without a proxy the URL is put together from the public address and the declared port.
  EXPECT_EQ(order.ReadStdString("url"), "ws://public:9000");
  EXPECT_FALSE(order.Exist("onBehalf") || order.Exist("credentials"));
}

TEST_F(ReverseProxy, AConfiguredUriIsUsed) {
  // The URI is looked up by the declared port and used as it stands; neither host nor port is
  // added.
  Start([](HypervisorSettingsImpl& settings) { settings.reverseProxyURIs[9000] = "ws://proxy/a"; });
  EXPECT_EQ(web->Receive("connect!").ReadStdString("url"), "ws://proxy/a");
}

TEST_F(ReverseProxy, TheMapperPublishesThePortAndTheUnmapperTakesItBack) {
  Start([&](HypervisorSettingsImpl& settings) {
    settings.reverseProxyMapper = Recorder("mapped");
    settings.reverseProxyUnmapper = Recorder("unmapped");
  });
  // The arguments are the hypervisor's address, the web port, the host that the client's proxy
  // forwarded and the worker's hostname. The address is compared by its port alone, as the host
  // part depends on the machine.
  EXPECT_THAT(ArgumentsOf("mapped"),
              EndsWith(":" + std::to_string(hypervisor->Port()) + "><9000><acme-eu><my host>"));
  // Until the mapper reports a URL the client is kept waiting.
  EXPECT_FALSE(web->HasReceived("connect!"));

  // Plays the mapper's report. The space in the URL shows further down that the unmapper gets it
  // as one argument.
  hypervisor->Ask(R"({"_":"transmit","port":9000,"privateIP":"my host","url":"ws://proxy/a b"})");
  EXPECT_EQ(web->Receive("connect!").ReadStdString("url"), "ws://proxy/a b");
  // A second, different URL for the same port is logged and dropped, and so is the failed ping
  // that rc 1 stands for. The first URL stays, as the unmapper's argument proves.
  hypervisor->Ask(R"({"_":"transmit","port":9000,"url":"ws://other","rc":1})");
  EXPECT_THAT(hypervisor->Errors().Lines(), ElementsAre("ReverseProxy ping failed to the URL ws://other",
                                                        "A different url has already been transmitted for "
                                                        "the web port 9000\nws://other != ws://proxy/a b"));

  // The worker's departure is what sets off the unmapper.
  worker->Close();
  EXPECT_EQ(ArgumentsOf("unmapped"), "<ws://proxy/a b>");
}

TEST(WebPort, AStrangerThatDeclaredItFirstDoesNotGetItsUrl) {
  TestHypervisor hypervisor;
  const JSON::JOStream declaration = members(R"({"listen":[{"type":3,"port":9000,"onlyLocal":true}]})");
  RawPeer stranger = hypervisor.ConnectWebSocket();
  stranger.Declare("web", declaration);
  RawPeer worker = hypervisor.Connect();
  worker.Declare("w", declaration);

  // Both nodes have declared port 9000 and the stranger came first, so a search by port and order
  // of arrival would pick the wrong one.
  hypervisor.Ask(R"({"_":"transmit","port":9000,"url":"ws://proxy/a"})");
  // Shows that the stranger's port was recorded, so it was a real candidate for the URL.
  EXPECT_EQ(hypervisor.NodesOf("web").at(0).ReadInt32("websocket"), 9000);
  EXPECT_EQ(hypervisor.NodesOf("w").at(0).ReadStdString("url"), "ws://proxy/a");
}

TEST_F(ReverseProxy, AMapperThatStaysSilentIsKilledAndTheClientRejected) {
  Start([&](HypervisorSettingsImpl& settings) {
    // The script never ends by itself and reports nothing, so the time-out of 0.1 seconds has to
    // end it.
    settings.reverseProxyMapper = folder.WriteScript("mapper", "while :; do sleep 0.1; done");
    settings.reverseProxyTimeoutInSeconds = 0.1;
  });
  EXPECT_EQ(web->Receive("clientRemoved").ReadInt32("id"), worker->Id());
  EXPECT_EQ(hypervisor->Errors().Count(") has been killed by the hypervisor."), 1U);
  // The client alone pays for the silent mapper; the worker stays in its pool.
  EXPECT_EQ(hypervisor->NodesOf("w").size(), 1U);
}

}  // namespace
}  // namespace QZ::Testing
