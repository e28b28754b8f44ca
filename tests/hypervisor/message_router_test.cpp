#include <gmock/gmock.h>

#include "support/event_recorder.h"
#include "support/named_node.h"
#include "support/test_hypervisor.h"

namespace QZ::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

const std::string kUnknownSender = "The hypervisor received a message from an unknown sender: ";

TEST(MessageRouter, ReportsWhatFitsNoRoute) {
  TestHypervisor hypervisor;
  RawPeer peer = hypervisor.Connect();
  peer.Send("{");
  peer.Send(R"({"_":"id?"})");
  peer.Declare("p");
  peer.Send("{}");
  peer.Send(R"({"_":"connectionRemoved"})");
  peer.Sync();

  EXPECT_THAT(hypervisor.Errors().Lines(),
              ElementsAre("The hypervisor received an invalid message: {", kUnknownSender + R"({"_":"id?"})",
                          "The hypervisor received an unknown message: {}",
                          R"(The hypervisor received an unknown message: {"_":"connectionRemoved"})"));
}

TEST(MessageRouter, KeepsSecretsOutOfItsReports) {
  const EventRecorder log;
  TestHypervisor hypervisor;
  RawPeer stranger = hypervisor.ConnectWebSocket();
  stranger.Send(R"({"_":"secret!","name":"n","key":"hush"})");
  stranger.Send(R"({"_":"proxyValidate","serviceTicket" : "hush)");
  stranger.Sync();

  EXPECT_THAT(
      hypervisor.Errors().Lines(),
      ElementsAre(
          kUnknownSender + R"({"_":"secret!","name":"n","key":"**"})",
          R"(The hypervisor received an invalid message: {"_":"proxyValidate","serviceTicket" : "**)"));
  EXPECT_TRUE(log.Mentions("secret!"));
  EXPECT_FALSE(log.Mentions("hush"));
  EXPECT_FALSE(hypervisor.Ask(R"({"_":"graph"})").Exist("lastSecret"));
}

TEST(MessageRouter, BoundsTheTextsOfWebSocketsOnly) {
  const auto revisionOfSize = [](size_t size) {
    return R"({"_":"revision")" + std::string(size - 16, ' ') + "}";
  };
  TestHypervisor hypervisor;
  EXPECT_EQ(hypervisor.Connect().Request(revisionOfSize(65537)).size(), 1U);

  RawPeer web = hypervisor.ConnectWebSocket();
  web.Declare("web");
  EXPECT_EQ(web.Request(revisionOfSize(65536)).size(), 1U);
  EXPECT_THAT(web.Request(revisionOfSize(65537)), IsEmpty());
  EXPECT_TRUE(web.WaitUntilClosed());
  EXPECT_THAT(hypervisor.Errors().Lines(),
              ElementsAre("The hypervisor received an oversized message from websocket"));
  EXPECT_TRUE(hypervisor.WaitForNodes("web", 0));
}

/// A worker in a pool that is closed to WebSocket clients, its client, and a stranger.
class Stranger : public ::testing::Test {
 protected:
  void SetUp() override { stranger.Declare("web"); }

  void TearDown() override {
    EXPECT_FALSE(stranger.HasReceived("connect!"));
    const JSON::JIStream vertex = hypervisor.NodesOf("worker").at(0);
    EXPECT_EQ(vertex.ReadInt32("id"), workerId);
    EXPECT_THAT(vertex.ReadObjects("clients"), IsEmpty());
    EXPECT_EQ(client.AskName(client.Select("worker")), "w");
  }

  JSON::JOStream WorkerReference() {
    return JSON::JOStream().Add("hostname", "127.0.0.1").Add("port", hypervisor.Port()).Add("id", workerId);
  }

  TestHypervisor hypervisor{R"({"processProvisioning":{"strategy":"cloud","pools":[
      {"names":["worker"],"launcher":{"executable":"false"},"noWebSocket":true}]}})"};
  NodesLauncher launcher{hypervisor.GetContext()};
  NamedNode& worker = NamedNode::Launch(launcher, "worker", "w");
  NamedNode& client = NamedNode::Launch(launcher, "client");
  const int32_t workerId = hypervisor.NodesOf("worker").at(0).ReadInt32("id");
  RawPeer stranger = hypervisor.ConnectWebSocket();
};

TEST_F(Stranger, CannotSpeakAsALinkedHypervisor) {
  const std::vector<JSON::JOStream> listen{
      members(R"({"type":2,"port":1})").Add("distant", WorkerReference())};
  const std::vector<JSON::JOStream> forgeries{
      members(R"({"_":"clientRemoved"})").Add("distant", WorkerReference()),
      members(R"({"_":"listen!","type":2,"port":1})").Add("distant", WorkerReference()),
      members(R"({"_":"createNode","pool":"p"})").Add("listen", listen),
      members(R"({"_":"id?","pool":"client"})").Add("origin", WorkerReference()),
      members(R"({"_":"id?","pool":"client"})").Add("nodeToSetIdentifier", WorkerReference()),
      members(R"({"_":"graph","distantId":1})"),
      members(R"({"_":"dispatch","pool":"worker"})"),
      members(R"({"_":"id!","status":2,"id":2,"pool":"worker"})"),
      members(R"({"_":"dispatch_elasticScalability"})"),
      members(R"({"_":"dispatch_elasticScalability_answer"})"),
  };
  std::vector<std::string> reports;
  for (const JSON::JOStream& forgery : forgeries) {
    stranger.Send(forgery);
    reports.push_back(kUnknownSender + forgery.ToString());
  }
  stranger.Sync();
  EXPECT_EQ(hypervisor.Errors().Lines(), reports);
}

TEST_F(Stranger, CannotStopTheHypervisorOrTakeANodesPlace) {
  stranger.Send(R"({"_":"stop"})");
  stranger.Send(R"({"_":"close"})");
  stranger.Send(R"({"_":"stop"})", HeaderType::kHypervisorStop);
  stranger.Send(R"({"_":"callOnNodeStopping"})", HeaderType::kNodeStopping);
  stranger.Send(members(R"({"_":"setPool","pool":"worker","hypervisorId":0})").Add("id", workerId).ToString(),
                HeaderType::kControl);
  // Told that its only peer is a web peer, the worker would drop its link.
  stranger.Send(members(R"({"_":"webAdded","hypervisorId":0})").Add("id", workerId));
  stranger.Sync();

  RawPeer impostor = hypervisor.ConnectWebSocket();
  EXPECT_NE(impostor.Declare("other", JSON::JOStream().Add("index", workerId)), workerId);
}

TEST_F(Stranger, IsGivenNoNodeOfAClosedPool) {
  EXPECT_EQ(stranger.Select("worker"), std::nullopt);
  stranger.Send(R"({"_":"connect?","balancer":true,"pool":"worker"})");
  stranger.Send(members(R"({"_":"id!","uniqueName":"n"})").Add("id", workerId));

  const std::string uuid = hypervisor.Ask(R"({"_":"graph"})").ReadStdString("uuid");
  stranger.Send(members(R"({"_":"unserializeId","pool":"worker","hypervisorId":0,"uniqueId":9})")
                    .Add("id", workerId)
                    .Add("uuid", uuid));
  EXPECT_EQ(stranger.Receive("id!").ReadInt32("status"), 2);
}

/// Every request of the protocol with missing, wrongly typed and far-fetched members.
TEST(MessageRouter, SurvivesNonsense) {
  static constexpr const char* kNames[] = {"createNode",
                                           "listen!",
                                           "id?",
                                           "id!",
                                           "chooseHypervisor",
                                           "dispatch",
                                           "closeId",
                                           "clientRejected",
                                           "webAdded",
                                           "webRemoved",
                                           "pong",
                                           "connect?",
                                           "unserializeId",
                                           "isPoolDistant",
                                           "isPoolSelectable",
                                           "usage!",
                                           "usage?",
                                           "load?",
                                           "graph",
                                           "storeGet",
                                           "stopMonitoring",
                                           "publishError",
                                           "init",
                                           "loop",
                                           "pingNode",
                                           "processEnd",
                                           "checkProcess",
                                           "checkTimeout",
                                           "checkDispatch",
                                           "checkReverseProxyTimeout",
                                           "transmit",
                                           "probes",
                                           "secret?",
                                           "restart",
                                           "execute",
                                           "resolveHypervisor",
                                           "connectWith",
                                           "addDistantNode",
                                           "setDistantNodeIdentifier",
                                           "doScaling",
                                           "scale?",
                                           "infos",
                                           "answerAutoScalingError",
                                           "authTimeout",
                                           "authenticationAnswer",
                                           "registryAnswer",
                                           "getSimulLoad!"};
  static constexpr const char* kMembers[] = {
      "id",   "hypervisorId", "type",   "port",     "pool",    "uniqueName", "uuid", "policy",
      "data", "index",        "listen", "onBehalf", "visited", "expected",   "gpu",  "shm"};
  static constexpr const char* kValues[] = {"1",      "2",    "6",  "-2",  "1e99", "18446744073709551615",
                                            R"("p")", "null", "{}", "[{}]"};

  TestHypervisor hypervisor;
  RawPeer bystander = hypervisor.Connect();
  bystander.Declare("p");
  for (const RawPeer::Link link : {RawPeer::Link::kSocket, RawPeer::Link::kWebSocket}) {
    for (const char* value : kValues) {
      JSON::JOStream nonsense;
      for (const char* member : kMembers) nonsense.AddRawObject(member, value);
      for (const char* name : kNames) {
        RawPeer peer(link == RawPeer::Link::kSocket ? hypervisor.Port() : hypervisor.WebSocketPort(), link);
        peer.Declare("p");
        peer.Send(JSON::JOStream().Add("_", name));
        peer.Send(nonsense.Add("_", name));
        peer.Request(R"({"_":"revision"})");
      }
    }
  }
  EXPECT_TRUE(hypervisor.WaitForNodes("p", 1));
  EXPECT_EQ(hypervisor.NodesOf("p").at(0).ReadInt32("id"), bystander.Id());
}

}  // namespace
}  // namespace QZ::Testing
