#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <qz/node/private_services.h>

#include "monitoring_fixtures.h"
#include "support/cas_server.h"
#include "support/environment.h"
#include "support/named_node.h"
#include "support/recording_node.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::EndsWith;

constexpr char kSubscribe[] = R"({"_":"graph","messages":true})";

std::string u8(int value) { return std::string(1, static_cast<char>(value)); }
std::string u32(int64_t value) { return u8(value) + u8(value >> 8) + u8(value >> 16) + u8(value >> 24); }
std::string text(const std::string& value) { return u32(value.size()) + value; }
/// What the record of a hypervisor event ends with.
std::string hypervisorEvent(ResultCode result, const std::string& event) { return u32(result) + text(event); }
std::string addressOf(const TestHypervisor& hypervisor) {
  return text("127.0.0.1:" + std::to_string(hypervisor.Port()));
}

/// Skips records up to the first of that type that holds `part`.
std::string awaitRecord(RawPeer& subscriber, int type, const std::string& part = {}) {
  while (true) {
    std::string record = subscriber.ReceiveBinary();
    if (record[0] == type && record.find(part) != std::string::npos) return record;
  }
}

bool records(Node& node, bool expected = true) {
  return waitUntil([&] { return PrivateServices::IsMonitorEnabled(node) == expected; });
}

/// Asked through the WebSocket port, since local tools are not shown the library's nodes.
bool runsMonitorNode(TestHypervisor& hypervisor) {
  return hypervisor.ConnectWebSocket()
             .Request(R"({"_":"graph","debug":true})")
             .back()
             .find("qz.local.monitor") != std::string::npos;
}

TEST(Traffic, RequestIsRecordedFromSendingToHandlingAnywhereInTheGrid) {
  TestHypervisor watched, linked;
  joinGridOf(watched, linked);
  RawPeer page = watched.ConnectWebSocket();

  for (TestHypervisor* host : {&watched, &linked}) {
    NodesLauncher launcher(host->GetContext());
    // One is told to record by the subscription, and the other when it declares itself.
    NamedNode& server = NamedNode::Launch(launcher, "server", "Ada");
    page.Request(kSubscribe);
    NamedNode& client = NamedNode::Launch(launcher, "client");
    EXPECT_TRUE(
        awaitRecord(page, 4, "Node creation: client").starts_with(u8(4) + addressOf(*host) + u32(-2)));
    ASSERT_TRUE(records(server) && records(client));

    const NodeId peer = client.Select("server", Criterion::OnlyMyHypervisor());
    ASSERT_EQ(client.SendTextAndWait(peer, "payload"), kOk);

    // The two nodes' streams interleave freely. The request is the first message that the client numbers.
    std::map<int, std::string> ofRequest;
    while (ofRequest.size() < 4) {
      uint64_t header = 0;
      const std::string record = page.ReceiveBinary(&header);
      EXPECT_EQ(header, HeaderWord::Make(true, 0, HeaderType::kAnswer));
      const std::string fromClient =
          u32(host->NodesOf("client").at(0).ReadInt32("id")) + text(record[0] ? "" : "client");
      if (record.find(fromClient + u32(1)) != std::string::npos && record[0] < 4)
        ofRequest.emplace(record[0], record);
    }
    EXPECT_TRUE(ofRequest[0].starts_with(u8(0) + addressOf(*host)));
    EXPECT_NE(ofRequest[0].find(u32(1) + text("server")), std::string::npos);
    EXPECT_TRUE(ofRequest[0].ends_with(u8(3) + u8(0) + u32(0) + "payload"));
    EXPECT_TRUE(ofRequest[1].ends_with(u8(3) + u8(0) + u32(0)));
    EXPECT_EQ(ofRequest[3].size(), ofRequest[2].size() + 4);

    page.Request(R"({"_":"graph"})");
    EXPECT_TRUE(records(server, false) && records(client, false));
    EXPECT_EQ(client.AskName(peer), "Ada");
    server.Stop();
    client.Stop();
  }
}

TEST(Traffic, ReceiverNumbersAndCopiesWhatAnUnrecordedNodeSends) {
  TestHypervisor hypervisor;
  RawPeer page = hypervisor.ConnectWebSocket();
  page.Request(kSubscribe);
  NodesLauncher launcher(hypervisor.GetContext());
  NamedNode& server = NamedNode::Launch(launcher, "server");
  InsiderNode insider(hypervisor.GetContext());

  insider.SendBinary(insider.Select("server"), Binary::Copy("unnumbered"));
  const std::string record = awaitRecord(page, 1);
  EXPECT_NE(record.find(text("") + u32(-1)), std::string::npos);
  EXPECT_TRUE(record.ends_with(u8(0) + u8(1) + "unnumbered"));
  EXPECT_TRUE(awaitRecord(page, 3).ends_with(u32(kNotImplemented)));
  EXPECT_FALSE(PrivateServices::IsMonitorEnabled(insider));

  PrivateServices::Monitor(server, "milestone", kAborted);
  EXPECT_TRUE(awaitRecord(page, 4, text("server")).ends_with(u32(kAborted) + text("milestone")));
}

TEST(Traffic, WebClientRecordsTooAndReportsWhatLeftOnTheWire) {
  TestHypervisor hypervisor;
  RawPeer page = hypervisor.ConnectWebSocket();
  page.Request(kSubscribe);
  NodesLauncher servers(hypervisor.GetContext());
  NamedNode::Launch(servers, "server");
  NodesLauncher browser(Context("127.0.0.1:" + std::to_string(hypervisor.WebSocketPort()), /*secure=*/false));
  // Without its link it would leave the graph, and its records would no longer name its pool.
  NamedNode& client =
      NamedNode::Launch(browser, "web client", {}, NodeSettings().SetCanDisconnectFromHypervisor(false));

  // The trace context makes the frame larger than the payload.
  const NodeId server = client.Select("server");
  ASSERT_EQ(client.SendText(server, "traced", {.traceContext = TraceContext()}), kOk);
  EXPECT_TRUE(awaitRecord(page, 0, text("web client")).ends_with("traced"));
  awaitRecord(page, 5, text("web client") + u32(1) + u32(1));
}

TEST(Traffic, BinaryRecordsHaveTheirFixedLayouts) {
  TestHypervisor hypervisor;
  RawPeer page = hypervisor.ConnectWebSocket();
  page.Request(kSubscribe);
  InsiderNode reporter(hypervisor.GetContext());
  const NodeId monitor = reporter.Select("qz.local.monitor");
  ASSERT_TRUE(waitForStatus(monitor, Status::kConnected));

  // None of this may yield a record.
  reporter.SendBinary(monitor, Binary::Copy("a copy without its record"));
  reporter.SendText(monitor, "not JSON");
  reporter.SendText(monitor, R"({"_":"setPool","type":4})");
  reporter.SendText(monitor, R"({"type":0,"pool":"replaced by the next"})");
  reporter.SendText(monitor, R"({"type":7})");
  const std::string probe = page.ReceiveBinary();
  const std::string number = probe.substr(1 + addressOf(hypervisor).size(), 4);
  const std::string node = addressOf(hypervisor) + number + text("qz.insider");
  ASSERT_EQ(probe, u8(7) + node + u32(0) + u32(0));

  const std::string peer = text("") + u32(9) + text("");
  const std::string self = text("") + number + text("");
  const std::string time = u32(11) + u32(12);
  const std::pair<const char*, std::string> cases[] = {
      {R"({"type":0,"uniqueId":5,"pool":"p","headerType":0,"isBinary":true,"eventId":8})",
       u8(0) + node + u32(5) + text("p") + time + u8(0) + u8(1) + "copy"},
      {R"({"type":0,"uniqueId":5,"headerType":7,"eventId":8})",
       u8(0) + node + u32(5) + text("") + time + u8(7) + u8(0) + u32(8) + "copy"},
      {R"({"type":1,"id":9,"uniqueId":5,"receptionSize":40,"headerType":4,"eventId":8})",
       u8(1) + peer + u32(5) + self + time + u32(40) + u8(4) + u8(0) + u32(8)},
      {R"({"type":1,"id":9,"uniqueId":-5,"receptionSize":40,"headerType":9})",
       u8(1) + peer + u32(-5) + self + time + u32(40) + u8(9) + u8(0) + "copy"},
      {R"({"type":2,"id":9,"uniqueId":5})", u8(2) + peer + u32(5) + time},
      {R"({"type":3,"id":-2,"hresult":-7})", u8(3) + addressOf(hypervisor) + u32(-2) + time + u32(-7)},
      {R"({"type":4,"hresult":1,"message":"hi"})", u8(4) + node + time + u32(1) + text("hi")},
      {R"({"type":5,"uniqueId":5,"compressedSize":30})", u8(5) + node + u32(5) + u32(5) + u32(30)},
  };
  for (const auto& [json, expected] : cases) {
    reporter.SendText(monitor, members(json).Add("sec", 11).Add("usec", 12).ToMessage());
    reporter.SendBinary(monitor, Binary::Copy("copy"));
    EXPECT_EQ(page.ReceiveBinary(), expected) << json;
  }
}

TEST(Traffic, MonitorNodesStopWithTheirLastSubscriber) {
  TestHypervisor watched, linked;
  joinGridOf(watched, linked);
  NodesLauncher launcher(linked.GetContext());
  NamedNode& node = NamedNode::Launch(launcher, "node");

  RawPeer anonymous = watched.ConnectWebSocket();
  RawPeer declared = watched.ConnectWebSocket();
  declared.Declare("page");
  anonymous.Request(kSubscribe);
  declared.Request(kSubscribe);
  ASSERT_TRUE(records(node));
  ASSERT_TRUE(waitUntil([&] { return runsMonitorNode(watched) && runsMonitorNode(linked); }));

  anonymous.Close();
  PrivateServices::Monitor(node, "one is left", kOk);
  awaitRecord(declared, 4, "one is left");
  declared.Close();
  EXPECT_TRUE(waitUntil([&] { return !runsMonitorNode(watched) && !runsMonitorNode(linked); }));
  EXPECT_TRUE(records(node, false));
}

TEST(Traffic, LostHypervisorTakesItsSubscribersWithIt) {
  auto watched = std::make_unique<HypervisorProcess>(HypervisorOptions{.webSocket = true});
  TestHypervisor linked;
  ASSERT_EQ(watched->Command("link", {"127.0.0.1:" + std::to_string(linked.Port())}).exitCode, 0);
  RawPeer page(watched->WebSocketPort(), RawPeer::Link::kWebSocket);
  ASSERT_EQ(page.Request(kSubscribe).size(), 2U);
  ASSERT_TRUE(waitUntil([&] { return runsMonitorNode(linked); }));

  watched->Process().Signal();
  watched->Process().Wait();
  EXPECT_TRUE(waitUntil([&] { return !runsMonitorNode(linked); }));
}

TEST(Traffic, LinksComingAndGoingAreHypervisorEvents) {
  TestHypervisor watched;
  auto linked = std::make_optional<TestHypervisor>();
  const std::string address = "127.0.0.1:" + std::to_string(linked->Port());
  RawPeer page = watched.ConnectWebSocket();
  page.Request(kSubscribe);

  joinGridOf(watched, *linked);
  EXPECT_TRUE(awaitRecord(page, 4, "New connection to hypervisor " + address)
                  .ends_with(u32(kOk) + text("New connection to hypervisor " + address)));
  linked.reset();
  awaitRecord(page, 4, "DISCONNECTED from hypervisor " + address);
}

TEST(Traffic, LaunchesAndDeparturesAreHypervisorEvents) {
  TestHypervisor hypervisor;
  RawPeer page = hypervisor.ConnectWebSocket();
  page.Request(kSubscribe);
  const std::string port = std::to_string(hypervisor.Port());
  for (const auto& [program, result] : {std::pair{"true", kOk}, {"no_such_program", kFail}}) {
    runCommand({"execute", port, program});
    const std::string event = std::string("Execute: ") + program;
    EXPECT_TRUE(awaitRecord(page, 4, event).ends_with(u32(result) + text(event))) << program;
  }

  RawPeer node = hypervisor.Connect();
  const int32_t number = node.Declare("leaver");
  node.Close();
  awaitRecord(page, 4, "Node destruction: leaver (index:" + std::to_string(number) + ")");
}

TEST(Traffic, LoginsAndRejectionsAreHypervisorEvents) {
  constexpr char kService[] = "http://page";
  CasServer cas;
  TestHypervisor hypervisor(R"({"authentication":{"useSubProcess":false,"keywardURL":")" + cas.Url() +
                            R"(","monitoringUsers":["ops"]}})");
  const auto proof = [&](const std::string& ticket) {
    return members(R"({"_":"proxyValidate"})").Add("serviceURL", kService).Add("serviceTicket", ticket);
  };
  RawPeer page = hypervisor.ConnectWebSocket();
  page.Send(proof(cas.IssueServiceTicket("ops", kService)));
  page.Request(kSubscribe);

  RawPeer user = hypervisor.ConnectWebSocket();
  user.Declare("user");
  user.Send(proof(cas.IssueServiceTicket("ann", kService)));
  const std::string requested = "Authentication requested for " + cas.Url() + " - " + kService;
  EXPECT_THAT(awaitRecord(page, 4, requested),
              EndsWith(hypervisorEvent(kOk, requested + " from a node 'user'")));
  EXPECT_THAT(awaitRecord(page, 4, "Authentication succeeded"),
              EndsWith(hypervisorEvent(kOk, "Authentication succeeded for ann from a node 'user'")));

  // Without the authentication node, a refused ticket closes the connection at once, and so does any message
  // but a proof. The ticket is masked.
  const struct {
    JSON::JOStream offence;
    std::string recorded;
  } offences[] = {
      {proof("ST-0-forged"), proof("**").ToString()},
      {members(R"({"_":"revision"})"), R"({"_":"revision"})"},
  };
  for (const auto& [offence, recorded] : offences) {
    RawPeer stranger = hypervisor.ConnectWebSocket();
    stranger.Declare("stranger");
    stranger.Send(offence);
    const std::string rejection =
        "The hypervisor rejects the message: " + recorded + " from a node 'stranger'";
    EXPECT_THAT(awaitRecord(page, 4, "The hypervisor rejects the message: "),
                EndsWith(hypervisorEvent(kFail, rejection)));
  }
}

TEST(Traffic, OnlyANewStoreMasterIsAHypervisorEvent) {
  TestHypervisor hypervisor;
  RawPeer page = hypervisor.ConnectWebSocket();
  page.Request(kSubscribe);
  RawPeer first = hypervisor.Connect(), second = hypervisor.Connect(), other = hypervisor.Connect();
  first.Declare("qz.local.store.S");
  second.Declare("qz.local.store.S");
  other.Declare("qz.local.store.T");

  std::vector<std::string> creations;
  do creations.push_back(awaitRecord(page, 4, "Store creation: "));
  while (!creations.back().ends_with("Store creation: T"));
  EXPECT_THAT(creations, ElementsAre(EndsWith(hypervisorEvent(kOk, "Store creation: S")),
                                     EndsWith(hypervisorEvent(kOk, "Store creation: T"))));
}

TEST(Traffic, SelectionsOfAnAbsentMonitorAreRefused) {
  TestHypervisor hypervisor;
  RawPeer node = hypervisor.Connect();
  node.Declare("node");
  EXPECT_EQ(node.Select("qz.local.monitor"), std::nullopt);

  RawPeer page = hypervisor.ConnectWebSocket();
  page.Request(kSubscribe);
  // No node has this identifier, so the request waits for as long as there is a monitor.
  node.SendSelection("qz.local.monitor", members(R"({"policy":5,"name":"never"})"));
  EXPECT_FALSE(node.HasReceived("id!"));
  page.Close();
  EXPECT_TRUE(node.Receive("id!").Exist("status"));
}

TEST(Traffic, NodeFollowsAMonitorThatIsReplacedAtOnce) {
  TestHypervisor hypervisor;
  NodesLauncher launcher(hypervisor.GetContext());
  NamedNode& node = NamedNode::Launch(launcher, "node");
  RawPeer page = hypervisor.ConnectWebSocket();
  for (int round = 0; round < 10; ++round) {
    page.Send(R"({"_":"stopMonitoring"})");
    page.Request(kSubscribe);

    // Until the node has heard that the old monitor is gone, events go there and are lost.
    const std::string event = "round " + std::to_string(round);
    const std::jthread repeater([&](const std::stop_token& stop) {
      std::ignore = waitUntil([&] {
        PrivateServices::Monitor(node, event, kOk);
        return stop.stop_requested();
      });
    });
    awaitRecord(page, 4, event);
  }
  EXPECT_EQ(hypervisor.Errors().Lines(), std::vector<std::string>());
}

TEST(RecordFile, HoldsTheIndexedMessagesInOrder) {
  const TempDir folder;
  const ScopedEnv variable("QZ_RECORD_FILE", folder.Path("run"));
  {
    TestHypervisor hypervisor;
    RawPeer page = hypervisor.ConnectWebSocket();
    page.Request(kSubscribe);
    InsiderNode first(hypervisor.GetContext()), second(hypervisor.GetContext());
    const auto report = [&](InsiderNode& reporter, const char* record, const char* copy) {
      const NodeId monitor = reporter.Select("qz.local.monitor");
      reporter.SendText(monitor, record);
      reporter.SendBinaryAndWait(monitor, Binary::Copy(copy));
    };
    report(first, R"({"type":0,"index":7,"isBinary":true})", "seven");
    // The file goes on without subscribers.
    page.Request(R"({"_":"graph"})");
    report(second, R"({"type":1,"index":3})", "three");
    report(second, R"({"type":0,"index":7})", "a second seven");
    report(first, R"({"type":0})", "without index");
  }
  EXPECT_EQ(folder.Read("run.qzr"),
            u8(1) + (u8(1) + u8(0) + u8(0) + text("three")) + (u8(0) + u8(1) + u8(1) + text("seven")));
}

}  // namespace
}  // namespace QZ::Testing
