// A node's side of the conversation with its hypervisor.

#include <future>
#include <thread>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/core/json/jostream.h>

#include "node/node_fixture.h"
#include "support/environment.h"
#include "support/scripted_hypervisor.h"
#include "transport/web_socket_client.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr int kWorker = 1;
constexpr int kClient = 2;

std::string connectOrder(const std::string& endpoint, int to = kWorker, int from = kClient,
                         const std::string& pool = "worker") {
  return R"({"_":"connect!","hypervisorId":0,"id":)" + std::to_string(to) + R"(,"pool":")" + pool +
         R"(","name":{"hypervisorId":0,"id":)" + std::to_string(from) + "}," + endpoint + "}";
}

std::string answerTo(const JSON::JIStream& request) {
  return JSON::JOStream(request).Add("_", "id!").Add("hypervisorId", 0).Add("id", kWorker).ToString();
}

std::string onBehalfOf(const char* user) {
  const ChannelInfos identity(ZRTUnicodeString("acme-eu"), ZRTUnicodeString(user), {}, {});
  return R"(,"onBehalf":)" + identity.OnBehalfStream().ToString();
}

TEST(Registration, CreateNodeComesFirstAndTheRestWaitsForSetId) {
  const ScopedEnv index("QZ_NODE_INDEX", "worker:7");
  ScriptedHypervisor hypervisor;
  Site site(hypervisor.SocketContext());
  auto* node = new RecordingNode(
      "worker", listeningOn(ConnectionType::kSocket).SetIdentifier("w1").SetLimitToTenant("abc-def"));
  PrivateServices::AddUsage(*node, "early");
  site.Launch(node);

  const auto [declaration, link, channel] = hypervisor.Take("createNode");
  EXPECT_EQ(declaration.ReadStringView("uuid"), node->GetUid().GetStringView());
  EXPECT_EQ(declaration.ReadInt32("pid"), getPid());
  ASSERT_EQ(declaration.ReadObjects("listen").size(), 1u);
  EXPECT_EQ("localhost:" + std::to_string(declaration.ReadObjects("listen")[0].ReadInt32("port")),
            PrivateServices::GetUrl(*node, ConnectionType::kSocket));
  EXPECT_EQ(
      JSON::JOStream(declaration)
          .Delete("uuid")
          .Delete("uniqueName")
          .Delete("pid")
          .Delete("user")
          .Delete("listen")
          .ToString(),
      R"({"_":"createNode","identifier":"w1","index":7,"lft":true,"pool":"worker","revision":428251126,"tenant":"ABC"})");

  // The node is seen to be at work, and still holds its own messages back.
  hypervisor.Send(link, R"({"_":"softMemLimitReached","pid":4,"mem":5,"limit":6})");
  ASSERT_TRUE(node->events.WaitFor("OnSoftMemoryLimitReached 4 5 6"));
  EXPECT_EQ(hypervisor.Log().Lines().size(), 1u);

  hypervisor.Send(link, R"({"_":"setId","id":5,"usage":false})");
  hypervisor.Send(link, R"({"_":"setId","id":6,"usage":false})");
  hypervisor.Send(link, R"({"_":"setIdentifier","identifier":"w2"})");
  hypervisor.Sync(link);
  EXPECT_EQ(hypervisor.Log().Lines()[1], R"({"_":"usage!","increment":1,"pool":"worker","usage":"early"})");
  EXPECT_EQ(node->events.Count("OnHypervisorConnect"), 1u);
  EXPECT_EQ(node->GetIdentifier(), "w2");

  PrivateServices::AddUsage(*node, "disabled");
  node->Stop();
  hypervisor.Take("clientRemoved");
  EXPECT_EQ(hypervisor.Log().Count("disabled"), 0u);
}

TEST(Registration, AWebClientDropsItsIdleLinkAndDeclaresItselfInFullAgain) {
  ScriptedHypervisor hypervisor;
  Site workerSite(hypervisor.SocketContext());
  workerSite.Launch(&(new RecordingNode("worker"))->Echo());
  const Client workerLink = hypervisor.Admit(kWorker);
  Site site(hypervisor.WebContext());
  RecordingNode& client = site.Launch("client", listeningOn(ConnectionType::kSocket));
  const Client firstLink = hypervisor.Admit(kClient);

  NodePool pool;
  NodeId id;
  client.Connect("worker", pool);
  pool.Select(id);
  const std::string answer = answerTo(hypervisor.Take("id?").message);
  hypervisor.Send(firstLink, connectOrder(hypervisor.AskToListen(workerLink, ConnectionType::kWebSocket)));
  EXPECT_EQ(hypervisor.Take("webAdded").message.ReadInt32("id"), kClient);
  const std::string webAdded = R"({"_":"webAdded","hypervisorId":0,"id":1})";
  hypervisor.Send(firstLink, webAdded);
  hypervisor.Sync(firstLink);  // The selection is still pending.
  hypervisor.Send(firstLink, answer);
  hypervisor.Send(firstLink, webAdded);
  EXPECT_EQ(hypervisor.Take("clientClosed").sender, firstLink);
  EXPECT_EQ(client.SendTextAndWait(id, "without a hypervisor"), kOk);

  NodeId another;
  pool.Select(another);
  const auto [declaration, secondLink, channel] = hypervisor.Take("createNode");
  ASSERT_EQ(declaration.ReadObjects("listen").size(), 1u);
  EXPECT_GT(declaration.ReadObjects("listen")[0].ReadInt32("port"), 0);
  hypervisor.Send(secondLink, R"({"_":"setId","id":3})");
  hypervisor.Take("id?");

  // The new link's numbers are not those of the old one.
  hypervisor.Send(secondLink, R"({"_":"clientRemoved","hypervisorId":0,"id":1})");
  hypervisor.Sync(secondLink);
  EXPECT_EQ(id.Close(), kOk);
  EXPECT_EQ(hypervisor.Take("webRemoved").sender, workerLink);
  EXPECT_EQ(client.events.Count("OnHypervisorConnect"), 1u);
}

class Protocol : public testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(client.Connect("worker", pool), kOk); }

  /// Selects, and returns the hypervisor's answer without sending it.
  std::string Select(const Criterion& criterion = {}) {
    id = watchedId(changes);
    EXPECT_EQ(pool.Select(id, criterion), kOk);
    return answerTo(hypervisor->Take("id?").message);
  }
  void Connect(ConnectionType type = ConnectionType::kSocket, const std::string& more = {}) {
    hypervisor->Send(clientLink, connectOrder(hypervisor->AskToListen(workerLink, type) + more));
  }
  void SelectAndConnect() {
    hypervisor->Send(clientLink, Select());
    Connect();
    ASSERT_TRUE(worker.events.WaitFor("OnNodeConnect") && changes.WaitFor("connected"));
  }

  std::optional<ScriptedHypervisor> hypervisor{std::in_place};
  const Journal changes;
  HeldRequests held;
  Site site{hypervisor->SocketContext()};
  RecordingNode& worker = site.Launch(held.NewNode("worker"));
  const Client workerLink = hypervisor->Admit(kWorker);
  RecordingNode& client = site.Launch("client");
  const Client clientLink = hypervisor->Admit(kClient);
  NodePool pool;
  NodeId id;
};

TEST_F(Protocol, TheAnswerMayComeBeforeTheConnection) {
  hypervisor->Send(clientLink, Select());
  client.SendText(id, "waiting");
  hypervisor->Sync(clientLink);
  EXPECT_EQ(id.GetStatus(), Status::kPending);

  Connect(ConnectionType::kSharedMemory);
  EXPECT_TRUE(worker.events.WaitFor("OnText waiting") && changes.WaitFor("connected worker"));
  EXPECT_EQ(worker.Peers().size(), 1u);
  EXPECT_EQ(client.Peers().size(), 0u);
}

TEST_F(Protocol, TheAnswerMayComeAfterTheConnection) {
  const std::string answer = Select();
  client.SendText(id, "waiting");
  Connect(ConnectionType::kInProcess);
  ASSERT_TRUE(worker.events.WaitFor("OnNodeConnect"));
  EXPECT_EQ(id.GetStatus(), Status::kPending);

  hypervisor->Send(clientLink, answer);
  EXPECT_TRUE(worker.events.WaitFor("OnText waiting"));
}

TEST_F(Protocol, TheSelectedNodeMayBeTheOneThatDials) {
  hypervisor->Send(clientLink, Select());
  client.SendText(id, "waiting");
  hypervisor->Send(workerLink, connectOrder(hypervisor->AskToListen(clientLink, ConnectionType::kSocket),
                                            kClient, kWorker, "client"));
  ASSERT_TRUE(worker.events.WaitFor("OnText waiting"));
  EXPECT_EQ(worker.Peers().size(), 1u);
  EXPECT_EQ(client.Peers().size(), 0u);
}

TEST_F(Protocol, AWebSocketPeerThatClaimsTheSelectedNodeGivesWayToIt) {
  hypervisor->AskToListen(clientLink, ConnectionType::kWebSocket);
  ScriptedHypervisor outsider;
  const std::string url = PrivateServices::GetUrl(client, ConnectionType::kWebSocket);
  const Client stranger = outsider.GetEngine().ConnectWebSocket(makeClientId(0, kClient), url, {});
  outsider.Send(stranger, R"({"_":"setPool","pool":"worker","hypervisorId":0,"id":1})", HeaderType::kControl);
  outsider.Send(stranger, "introduced");
  ASSERT_TRUE(client.events.WaitFor("OnText introduced"));

  // The answer comes first, and the worker dials through a trusted port.
  hypervisor->Send(clientLink, Select());
  client.SendText(id, "waiting");
  hypervisor->Sync(clientLink);
  hypervisor->Send(workerLink, connectOrder(hypervisor->AskToListen(clientLink, ConnectionType::kSocket),
                                            kClient, kWorker, "client"));
  EXPECT_TRUE(worker.events.WaitFor("OnText waiting"));
  EXPECT_TRUE(waitUntil([&] { return stranger.IsClosing(); }));
  EXPECT_EQ(outsider.Log().Count("waiting"), 0u);
  EXPECT_EQ(changes.Count("closed"), 0u);
}

TEST_F(Protocol, ASelectedNodeWithoutAProcessDialsThroughTheWebSocketUnderTheNameOfTheLink) {
  hypervisor->AskToListen(clientLink, ConnectionType::kWebSocket);
  id = watchedId(changes);
  ASSERT_EQ(pool.Select(id), kOk);
  const JSON::JIStream request = hypervisor->Take("id?").message;
  ScriptedHypervisor page;
  const std::string link = client.GetUid().GetStringView().ToString() + '/' +
                           std::to_string(request.ReadInt32("uniqueId")) + '/' +
                           page.GetEngine().GetUid().GetStringView().ToString();
  hypervisor->Send(clientLink, JSON::JOStream(request)
                                   .Add("_", "id!")
                                   .Add("hypervisorId", 0)
                                   .Add("id", kWorker)
                                   .Add("uniqueName", link)
                                   .ToString());
  client.SendText(id, "waiting");
  hypervisor->Sync(clientLink);

  const Client dialled = page.GetEngine().ConnectWebSocket(
      makeClientId(0, kClient), PrivateServices::GetUrl(client, ConnectionType::kWebSocket), {});
  page.Send(dialled,
            R"({"_":"setPool","pool":"worker","hypervisorId":0,"id":1,"uniqueName":")" + link + R"("})",
            HeaderType::kControl);
  EXPECT_TRUE(page.Log().WaitFor("waiting"));
  EXPECT_THAT(changes.Lines(), ElementsAre("connected worker"));
}

TEST_F(Protocol, AReducedCloseTellsTheHypervisorWhichEndsTheConnection) {
  SelectAndConnect();
  EXPECT_EQ(id.CloseWithReducedTimeout(), kOk);
  EXPECT_EQ(
      JSON::JOStream(hypervisor->Take("closeId").message).Delete("uniqueId").ToString(),
      R"({"_":"closeId","hypervisorId":0,"id":1,"policy":0,"pool":"worker","reduced":true,"timeout":-1})");

  hypervisor->Send(workerLink, R"({"_":"clientRemoved","hypervisorId":0,"id":2})");
  hypervisor->Send(clientLink, R"({"_":"clientRemoved","hypervisorId":0,"id":1})");
  EXPECT_TRUE(worker.events.WaitFor("OnNodeDisconnect") && changes.WaitFor("closed worker"));
}

TEST_F(Protocol, ARemovalGoesOnlyToTheConnectionOfTheLinkThatItNames) {
  const auto linkName = [&](int32_t selection) {
    return client.GetUid().GetStringView().ToString() + '/' + std::to_string(selection) + '/' +
           worker.GetUid().GetStringView().ToString();
  };
  const auto removal = [&](int32_t selection) {
    return R"({"_":"clientRemoved","hypervisorId":0,"id":1,"uniqueName":")" + linkName(selection) + R"("})";
  };
  /// Answers the selection with the worker, and returns its number.
  const auto select = [&](NodeId& selected) {
    selected = watchedId(changes);
    EXPECT_EQ(pool.Select(selected), kOk);
    const JSON::JIStream request = hypervisor->Take("id?").message;
    const int32_t selection = request.ReadInt32("uniqueId");
    hypervisor->Send(clientLink, JSON::JOStream(request)
                                     .Add("_", "id!")
                                     .Add("hypervisorId", 0)
                                     .Add("id", kWorker)
                                     .Add("uniqueName", linkName(selection))
                                     .ToString());
    return selection;
  };
  const int32_t first = select(id);
  Connect(ConnectionType::kSocket, R"(,"uniqueName":")" + linkName(first) + '"');
  ASSERT_TRUE(changes.WaitFor("connected worker"));

  // The removal of an earlier link between the two may come late, when the peer's hypervisor has connected
  // them again.
  hypervisor->Send(clientLink, removal(first - 1));
  hypervisor->Sync(clientLink);
  client.SendText(id, "still linked");
  EXPECT_TRUE(worker.events.WaitFor("OnText still linked"));

  // A later selection that the same connection serves does not make it a later connection.
  NodeId second;
  select(second);
  ASSERT_TRUE(changes.WaitFor("connected worker", 2));
  hypervisor->Send(clientLink, removal(first));
  EXPECT_TRUE(changes.WaitFor("closed worker", 2));
}

TEST_F(Protocol, ASelectionThatTimesOutGivesBackTheNodeThatComesLate) {
  MockTime clock;
  const std::string answer = Select(Criterion::Timeout(100));
  auto wait = std::async(std::launch::async,
                         [&, target = id] { return client.SendTextAndWait(target, "never sent"); });
  clock.FastForward(101);
  EXPECT_FALSE(hypervisor->Take("closeId").message.Exist("id"));
  EXPECT_THAT(wait.get(), testing::AnyOf(kOk, kFail));

  hypervisor->Send(clientLink, answer);
  Connect();
  EXPECT_EQ(hypervisor->Take("closeId").message.ReadInt32("id"), kWorker);
  EXPECT_EQ(id.GetStatus(), Status::kClosed);
}

TEST_F(Protocol, ASelectionFailsWhenItIsRefusedOrItsPeerCannotBeReached) {
  std::string refusal = Select();
  hypervisor->Send(clientLink, refusal.insert(1, R"("status":2,)"));
  EXPECT_TRUE(changes.WaitFor("closed", 1));

  hypervisor->Send(clientLink, Select());
  hypervisor->Send(clientLink, connectOrder(R"("type":4)"));
  EXPECT_TRUE(changes.WaitFor("closed", 2));
  hypervisor->Sync(clientLink);
  EXPECT_EQ(hypervisor->Log().Count("clientRejected"), 0u);

  hypervisor->Send(clientLink, Select());
  hypervisor->Send(clientLink, connectOrder(R"("type":2,"ip":"127.0.0.1","port":1)"));
  EXPECT_TRUE(changes.WaitFor("closed", 3));
  EXPECT_EQ(hypervisor->Take("clientRejected").message.ReadInt32("id"), kWorker);
  EXPECT_EQ(hypervisor->Take("publishError").message.ReadStdString("message"),
            "A node from pool 'client' can't connect to the node from pool 'worker' on 127.0.0.1:1");
  EXPECT_EQ(changes.Count("connected"), 0u);
}

TEST_F(Protocol, ACriterionServesAgainButACopyOfOneInUseDoesNot) {
  const Criterion criterion;
  const Criterion copy = criterion;
  EXPECT_EQ(pool.Select(id, criterion), kOk);
  EXPECT_EQ(pool.Select(id, criterion), kOk);
  EXPECT_EQ(pool.Select(id, copy), kFail);
  EXPECT_EQ(pool.Select(id, Criterion::Identifier("")), kFail);
  EXPECT_EQ(id.OnStatusChange(NodeId::StatusCallback()), kFail);
}

TEST_F(Protocol, ThreadsMayShareTheirOptions) {
  const SelectOptions options;
  const auto selectMany = [&] {
    NodeId own;
    for (int i = 0; i < 200; ++i) EXPECT_EQ(pool.Select(own, options), kOk);
  };
  const std::jthread other(selectMany);
  selectMany();
}

TEST_F(Protocol, ADelayedStopReachesThePeerAndTheNode) {
  SelectAndConnect();
  hypervisor->Send(workerLink, R"({"stopOptions":16,"delayedTimeout":5})", HeaderType::kHypervisorStop);
  EXPECT_TRUE(client.events.WaitFor("OnNodeStopping 5"));
  EXPECT_TRUE(worker.events.WaitFor("OnHypervisorStopping 5"));
  EXPECT_TRUE(worker.events.WaitFor("OnHypervisorDisconnect"));
}

TEST_F(Protocol, AWaitEndsWithItsPeerBeforeTheHypervisorSaysSo) {
  SelectAndConnect();
  auto wait = std::async(std::launch::async, [&] { return client.SendTextAndWait(id, "held"); });
  EXPECT_TRUE(worker.events.WaitFor("held"));
  worker.Stop();
  EXPECT_EQ(wait.get(), kOk);

  // So does a request that is queued in a selection which the hypervisor answers with that peer.
  const std::string answer = Select();
  auto inUse = std::make_shared<bool>();
  const std::weak_ptr<bool> request = inUse;
  PrivateServices::Call(client, id, Message("queued"),
                        [inUse = std::move(inUse)](const Message&, Channel&) { return kOk; });
  hypervisor->Send(clientLink, answer);
  EXPECT_TRUE(waitUntil([&] { return request.expired(); }));
}

TEST_F(Protocol, LosingTheHypervisorStopsTheNode) {
  Select();
  hypervisor.reset();
  EXPECT_TRUE(client.events.WaitFor("OnHypervisorDisconnect"));
  EXPECT_THAT(changes.Lines(), ElementsAre("closed worker"));
}

TEST_F(Protocol, AWorkerServesOnlyTheUserThatItIsLimitedTo) {
  hypervisor->Send(clientLink, Select());
  const std::string endpoint =
      hypervisor->AskToListen(workerLink, ConnectionType::kSocket, R"(,"casTag":"ann")");
  hypervisor->Send(clientLink, connectOrder(endpoint + onBehalfOf("bob")));
  const auto rejection = hypervisor->Take("clientRejected");
  EXPECT_EQ(rejection.sender, workerLink);
  EXPECT_EQ(JSON::JOStream(rejection.message).ToString(),
            R"({"_":"clientRejected","hypervisorId":0,"id":2,"reason":"Unauthorized User/Tenant"})");
  EXPECT_EQ(site.errors.Count("Unexpected user <bob> while expecting <ann>"), 1u);

  hypervisor->Send(clientLink, R"({"_":"clientRemoved","hypervisorId":0,"id":1})");
  hypervisor->Send(clientLink, Select());
  hypervisor->Send(clientLink, connectOrder(endpoint + onBehalfOf("ann")));
  ASSERT_TRUE(worker.events.WaitFor("OnNodeConnect"));
  EXPECT_THAT(worker.events.Lines("OnNodeConnect "), ElementsAre("ann"));
}

TEST_F(Protocol, ADialerThatRefusesTheUserKeepsItsHypervisorLink) {
  hypervisor->AskToListen(clientLink, ConnectionType::kInProcess, R"(,"hostTag":"other-eu")");
  hypervisor->Send(clientLink, Select());
  Connect(ConnectionType::kSocket, onBehalfOf("bob"));

  const auto rejection = hypervisor->Take("clientRejected");
  EXPECT_EQ(rejection.sender, clientLink);
  EXPECT_EQ(JSON::JOStream(rejection.message).ToString(),
            R"({"_":"clientRejected","hypervisorId":0,"id":1,"reason":"Unauthorized User/Tenant"})");
  hypervisor->Sync(clientLink);
  EXPECT_EQ(site.errors.Count("Unexpected tenant <ACME> while expecting <OTHER>"), 1u);
  EXPECT_THAT(changes.Lines(), ElementsAre("closed worker"));
  EXPECT_EQ(worker.Peers().size(), 0u);
}

TEST_F(Protocol, ConnectionsByUrlAreNoneOfTheHypervisorsBusiness) {
  EXPECT_TRUE(waitForStatus(connect(client, "localhost:1"), Status::kClosed));

  Site elsewhere;
  RecordingNode& server = elsewhere.Launch("server", listeningOn(ConnectionType::kWebSocket));
  const std::string url = PrivateServices::GetUrl(server, ConnectionType::kWebSocket);
  const NodeId closed = connect(client, url);
  client.SendTextAndWait(closed, "hello");
  closed.Close();
  EXPECT_TRUE(server.events.WaitFor("OnNodeDisconnect"));

  client.SendTextAndWait(connect(client, url, watchedId(changes)), "hello");
  server.Stop();
  EXPECT_TRUE(changes.WaitFor("closed"));
  hypervisor->Sync(clientLink);
  EXPECT_EQ(hypervisor->Log().Count("16777215"), 0u);
}

TEST_F(Protocol, AnIdCanBeHandedToAnotherNode) {
  SelectAndConnect();
  BinaryWriter writer;
  ASSERT_EQ(writer.WriteNodeId(id), kOk);
  const Binary bytes = writer.CreateBinary();

  NodeId copy;
  EXPECT_EQ(BinaryReader(bytes.Extract(std::size_t{0}, bytes.GetSize() - 1)).ReadNodeId(copy, worker), kFail);
  EXPECT_EQ(copy.GetStatus(), Status::kClosed);
  ASSERT_EQ(BinaryReader(bytes).ReadNodeId(copy, worker), kOk);
  EXPECT_EQ(copy.GetStatus(), Status::kPending);
  EXPECT_EQ(
      JSON::JOStream(hypervisor->Take("unserializeId").message).Delete("uniqueId").ToString(),
      R"({"_":"unserializeId","hypervisorId":0,"id":1,"policy":0,"pool":"worker","timeout":-1,"uuid":"cScriptedHypervisor000000"})");
}

TEST_F(Protocol, QuestionsAreAskedFromOutsideAndInsideHandlers) {
  auto count = std::async(std::launch::async, [&] { return client.GetNbHypervisors(); });
  hypervisor->Take("nbHypervisors").channel.AnswerText(R"({"answer":3})");
  EXPECT_EQ(count.get(), 3);

  auto selectable = std::async(std::launch::async, [&] { return client.IsPoolSelectable("p"); });
  hypervisor->Take("isPoolProvisionable").channel.AnswerText("nonsense");
  EXPECT_FALSE(selectable.get());

  std::promise<std::string> where;
  PrivateServices::PushDelayedCallback(
      client,
      [&] {
        std::string url;
        const bool distant = client.IsPoolDistant("p", url);
        where.set_value(distant ? url : "here");
      },
      0);
  hypervisor->Admit(3);
  hypervisor->Take("isPoolDistant").channel.AnswerText(R"({"answer":1,"url":"ws://far"})");
  EXPECT_EQ(where.get_future().get(), "ws://far");
  EXPECT_EQ(hypervisor->Log().Count("qz.local.requestHypervisorNode"), 1u);
}

TEST_F(Protocol, AnAnswerAfterTheTimeOutTouchesNothingOfTheCallers) {
  std::string url = "untouched";
  EXPECT_FALSE(client.IsPoolDistant("p", url));
  hypervisor->Take("isPoolDistant").channel.AnswerText(R"({"answer":1,"url":"ws://late"})");
  hypervisor->Sync(clientLink);
  EXPECT_EQ(url, "untouched");
}

TEST_F(Protocol, MalformedControlMessagesHarmNothing) {
  SelectAndConnect();
  for (const char* name : {"id!", "connect!", "setPool", "closeId", "webAdded", "clientRemoved", "callback",
                           "selectTimeout", "unusedTimeout", "monitorMessages", "softMemLimitReached"}) {
    const std::string start = std::string(R"({"_":")") + name;
    hypervisor->Send(clientLink, start + R"("})");
    hypervisor->Send(
        clientLink,
        start + R"(","id":"x","hypervisorId":[],"pool":7,"type":{},"uniqueId":null,"name":1,"replyId":2})");
  }
  hypervisor->Send(clientLink, "not json");
  hypervisor->Send(clientLink, R"({"_":"what?","key":"hush"})");
  hypervisor->Sync(clientLink);
  EXPECT_THAT(site.errors.Lines("A node from pool 'client' "),
              ElementsAre("received an invalid message: not json",
                          R"(received an unknown message: {"_":"what?","key":"**"})"));

  // From a peer, the text of a control message is just a text.
  client.SendText(id, R"({"_":"stop"})");
  EXPECT_TRUE(worker.events.WaitFor(R"(OnText {"_":"stop"})"));
  EXPECT_FALSE(worker.IsStopped());
}

TEST_F(Protocol, ANodeThatCannotListenSaysSoAndStops) {
  hypervisor->AskToListen(workerLink, ConnectionType::kSocket);
  hypervisor->Send(workerLink, R"({"_":"listen?","type":2})");
  hypervisor->Sync(workerLink);
  EXPECT_EQ(hypervisor->Log().Count("listen!"), 1u);

  const std::string url = PrivateServices::GetUrl(worker, ConnectionType::kSocket);
  const std::string taken = url.substr(url.find(':') + 1);
  hypervisor->Send(clientLink,
                   R"({"_":"listen?","type":3,"hypervisorId":0,"id":9,"range":")" + taken + R"("})");
  EXPECT_EQ(
      JSON::JOStream(hypervisor->Take("listen!").message).ToString(),
      R"({"_":"listen!","hypervisorId":0,"id":9,"noSelfConnect":false,"onlyLocal":false,"port":-1,"ssl":false,"type":3,"url":""})");
  EXPECT_THAT(site.errors.Lines(),
              ElementsAre(HasSubstr("can't listen on these websocket ports: [" + taken + "]")));
  EXPECT_TRUE(client.events.WaitFor("OnHypervisorDisconnect"));
}

TEST_F(Protocol, TagsThatContradictTheFirstOnesAreReportedAndChangeNothing) {
  hypervisor->AskToListen(workerLink, ConnectionType::kInProcess, R"(,"casTag":"ann","hostTag":"acme-eu")");
  hypervisor->AskToListen(workerLink, ConnectionType::kInProcess, R"(,"casTag":"bob","hostTag":"other")");
  EXPECT_THAT(site.errors.Lines("A node from pool 'worker' "),
              ElementsAre("Invalid castTag <bob> received, while <ann> is already set",
                          "Invalid hostTag <other> received, while <ACME> is already set"));

  hypervisor->Send(clientLink, Select());
  hypervisor->Send(clientLink, connectOrder(hypervisor->AskToListen(workerLink, ConnectionType::kSocket) +
                                            onBehalfOf("bob")));
  hypervisor->Take("clientRejected");
  EXPECT_EQ(site.errors.Count("Unexpected user <bob> while expecting <ann>"), 1u);
}

TEST_F(Protocol, AnEndpointOfNoKnownTypeIsAnsweredEmptyAndStopsTheNode) {
  hypervisor->Send(workerLink, R"({"_":"listen?","type":7})");
  EXPECT_TRUE(worker.events.WaitFor("OnHypervisorDisconnect"));
  hypervisor->Take("clientRemoved");
  EXPECT_EQ(hypervisor->Log().Lines("{}").size(), 1u);
}

}  // namespace
}  // namespace QZ::Testing
