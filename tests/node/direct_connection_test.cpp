// Nodes that find each other by URL, without a hypervisor.

#include <atomic>
#include <cstdio>
#include <future>
#include <map>
#include <thread>

#include <qz/node/callback_node.h>

#include "node/node_fixture.h"
#include "node/node_impl.h"
#include "node/node_parts.h"
#include "support/child_process.h"
#include "transport/stranger_bounds.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

/// Keeps "hold" open, and answers "report" with what it has seen and then with "done".
RecordingNode* newServer(ConnectionType type, HeldRequests& held) {
  auto* server = new RecordingNode("server", listeningOn(type));
  server->onMessage = [server, &held](const Message& message, Channel& channel) {
    if (message == Message("hold")) {
      held.Hold(channel);
      std::puts("holding");
    } else if (message == Message("report")) {
      for (const std::string& event : server->events.Lines()) channel.AnswerText(event);
      channel.AnswerText("done");
    }
  };
  return server;
}

QZ_ROLE(UrlServer) {
  const auto type = static_cast<ConnectionType>(std::stoi(arguments[0]));
  HeldRequests held;
  Site site;
  std::puts(PrivateServices::GetUrl(site.Launch(newServer(type, held)), type).c_str());
  std::getchar();
  return 0;
}

QZ_ROLE(ClientWithLastWords) {
  Site site;
  RecordingNode& client = site.Launch("client");
  const NodeId server = connect(client, arguments[0]);
  client.SendTextOnDisconnection(server, "last words");
  client.SendText(server, "alive");
  std::getchar();
  return 0;
}

Arguments serverRole(ConnectionType type) {
  return role("UrlServer", {std::to_string(static_cast<int>(type))});
}

class EveryTransport : public testing::TestWithParam<ConnectionType> {};

TEST_P(EveryTransport, DeliversWhatWasSentWhilePendingInOrder) {
  HeldRequests held;
  Site site;
  std::optional<ChildProcess> child;
  const std::string url = GetParam() == ConnectionType::kInProcess
                              ? PrivateServices::GetUrl(site.Launch(newServer(GetParam(), held)), GetParam())
                              : child.emplace(serverRole(GetParam())).ReadLine().value_or("");

  // Before its launch the client cannot connect, so the id is certainly pending.
  auto* client = new RecordingNode("client");
  const NodeId server = connect(*client, url);
  std::vector<std::string> expected = {"OnHypervisorConnect", "OnNodeConnect "};
  for (int i = 0; i < 50; ++i) {
    if (i == 25) {
      EXPECT_EQ(server.GetStatus(), Status::kPending);
      site.Launch(client);
    }
    const std::string number = std::to_string(i);
    EXPECT_EQ(i % 2 ? client->SendText(server, number) : client->SendBinary(server, Binary::Copy(number)),
              kOk);
    expected.push_back((i % 2 ? "OnText " : "OnBinary ") + number);
  }
  expected.emplace_back("done");

  EXPECT_EQ(client->SendTextAndWait(server, "report"), kOk);
  EXPECT_THAT(client->Texts(), ElementsAreArray(expected));
  EXPECT_EQ(server.GetStatus(), Status::kConnected);
  EXPECT_EQ(client->events.Count("OnNodeConnect"), 1u) << "only the server's, in its report";
  EXPECT_THAT(site.errors.Lines(), ElementsAre());
  if (child) {
    child->CloseInput();
    EXPECT_EQ(child->Wait(), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(, EveryTransport,
                         testing::Values(ConnectionType::kInProcess, ConnectionType::kSharedMemory,
                                         ConnectionType::kSocket, ConnectionType::kWebSocket),
                         [](const auto& param) { return std::to_string(static_cast<int>(param.param)); });

TEST(DirectConnection, KillingTheServerClosesTheIdAndEndsTheWait) {
  ChildProcess child(serverRole(ConnectionType::kSocket));
  const std::string url = child.ReadLine().value_or("");
  Site site;
  RecordingNode& client = site.Launch("client");
  const Journal changes;
  const NodeId server = connect(client, url, watchedId(changes));
  auto wait = std::async(std::launch::async, [&] { return client.SendTextAndWait(server, "hold"); });
  EXPECT_TRUE(child.WaitForOutput("holding"));

  child.Signal();
  EXPECT_EQ(wait.get(), kOk);
  ASSERT_TRUE(changes.WaitFor("closed"));
  EXPECT_THAT(changes.Lines(), ElementsAre("connected " + url, "closed " + url));
  EXPECT_EQ(client.SendText(server, "anybody?"), kFail);
  EXPECT_FALSE(server.GetOnStatusChange());
}

TEST(DirectConnection, KillingTheClientDeliversItsLastWords) {
  Site site;
  RecordingNode& server = site.Launch("server", listeningOn(ConnectionType::kSocket));
  ChildProcess child(role("ClientWithLastWords", {PrivateServices::GetUrl(server, ConnectionType::kSocket)}));
  ASSERT_TRUE(server.events.WaitFor("alive"));
  EXPECT_THAT(server.Texts(), ElementsAre("alive"));

  child.Signal();
  EXPECT_TRUE(server.events.WaitFor("OnText last words"));
  EXPECT_EQ(server.events.Count("OnNodeDisconnect"), 1u);
}

TEST(DirectConnection, AnIdThatReachesNobodyClosesAndEndsItsWaits) {
  Site site;
  RecordingNode& client = site.Launch("client");
  for (const std::string url : {"localhost:1", "qz+ctx://12345", "qz+shm://7", "ws://localhost:1"}) {
    const Journal changes;
    const NodeId id = connect(client, url, watchedId(changes));
    EXPECT_EQ(client.SendTextAndWait(id, "hello"), kFail) << url;
    ASSERT_TRUE(changes.WaitFor("closed")) << url;
    EXPECT_THAT(changes.Lines(), ElementsAre("closed " + url));
  }
  const std::string prefix = "A node from pool 'client' can't connect to the node from pool ";
  EXPECT_THAT(site.errors.Lines(prefix),
              ElementsAre("'localhost:1' on localhost:1", "'qz+shm://7' via shared memory",
                          "'ws://localhost:1' on ws://localhost:1"));

  NodeId id;
  EXPECT_EQ(PrivateServices::ConnectNode(client, "no url", id), kInvalidArgument);
  EXPECT_EQ(id.GetStatus(), Status::kPending);
}

TEST(DirectConnection, AConnectionLostBeforeItsAnswerClosesTheId) {
  Site site;
  // Never pumped, the server accepts the connection and does not answer.
  auto& server = site.Launch(new Recording<CallbackNode>("server", listeningOn(ConnectionType::kSocket)));
  const NodeId id = connect(site.Launch("client"), server, ConnectionType::kSocket);
  ASSERT_TRUE(waitUntil([&] { return server.GetPendingMessagesCount() == 1; }));
  EXPECT_EQ(id.GetStatus(), Status::kPending);

  server.Stop();
  EXPECT_TRUE(waitForStatus(id, Status::kClosed));
}

TEST(DirectConnection, ClosingEndsTheConnectionEvenBeforeItExists) {
  Site site;
  RecordingNode& server = site.Launch("server");
  auto* client = new RecordingNode("client");
  const NodeId early = connect(*client, server);
  client->SendText(early, "dropped");
  EXPECT_EQ(early.Close(), kOk);
  EXPECT_EQ(early.Close(), kFail);
  site.Launch(client);
  ASSERT_TRUE(server.events.WaitFor("OnNodeDisconnect"));

  const NodeId late = connect(*client, server);
  EXPECT_EQ(client->SendTextAndWait(late, "kept"), kOk);
  EXPECT_EQ(late.Close(), kOk);
  EXPECT_TRUE(server.events.WaitFor("OnNodeDisconnect", 2));
  EXPECT_THAT(server.Texts(), ElementsAre("kept"));
}

TEST(DirectConnection, TheServerCanNameItsPeerAndSendToIt) {
  Site site;
  RecordingNode& server = site.Launch("server");
  RecordingNode& client = site.Launch("client");
  const NodeId toServer = connect(client, server);
  ASSERT_TRUE(server.events.WaitFor("OnNodeConnect"));
  const ChannelId peer = server.Peers()[0];

  const Journal changes;
  NodeId toClient;
  toClient.OnStatusChange(
      [changes](const NodeId&, const ZRTUnicodeString& pool) { changes.Add(toUtf8String(pool)); });
  ASSERT_EQ(server.GetNodeId(peer, toClient), kOk);
  EXPECT_EQ(server.SendTextAndWait(toClient, "hello"), kOk);
  EXPECT_THAT(client.Texts(), ElementsAre("hello"));
  EXPECT_EQ(server.GetPeerUid(peer), client.GetUid());
  EXPECT_EQ(client.GetPeerUid(toServer.ToChannelId()), server.GetUid());
  EXPECT_EQ(client.SendText(toClient, "not mine"), kFail);

  client.Stop();
  ASSERT_TRUE(changes.WaitFor("client"));
  EXPECT_TRUE(toClient == peer) << "an id still names a peer that has gone";
  EXPECT_TRUE(waitUntil([&] { return server.GetPeerUid(peer).IsUndefined(); }));
  EXPECT_EQ(server.GetNodeId(peer, toClient), kFail);
}

TEST(DirectConnection, TheIdsThatAServerAsksForOnePeerEachReachItAndCloseAlone) {
  Site site;
  auto* server = new RecordingNode("server");
  std::map<std::string, std::vector<NodeId>> ids;
  server->onMessage = [&](const Message& message, Channel& channel) {
    NodeId id;
    EXPECT_EQ(server->GetNodeId(channel.GetId(), id), kOk);
    ids[message.ToString().substr(0, 1)].push_back(id);
  };
  site.Launch(server);
  RecordingNode& first = site.Launch("first");
  RecordingNode& second = site.Launch("second");
  const NodeId toServer[] = {connect(first, *server), connect(second, *server)};
  for (const std::string text : {"a1", "b1", "a2", "a3", "b2"}) {
    EXPECT_EQ((text[0] == 'a' ? first : second).SendTextAndWait(toServer[text[0] - 'a'], text), kOk);
  }

  ASSERT_EQ(ids["a"].size(), 3U);
  ASSERT_EQ(ids["b"].size(), 2U);
  EXPECT_EQ(ids["a"][0].Close(), kOk);
  EXPECT_EQ(ids["a"][0].Close(), kFail);
  EXPECT_EQ(server->SendText(ids["a"][0], "closed"), kFail);
  ids["a"].erase(ids["a"].begin());
  EXPECT_EQ(server->SendTextAndWait(ids["a"].front(), "later to a"), kOk);
  EXPECT_EQ(server->SendTextAndWait(ids["a"].back(), "again to a"), kOk);
  EXPECT_EQ(server->SendTextAndWait(ids["b"].back(), "later to b"), kOk);
  EXPECT_THAT(first.Texts(), ElementsAre("later to a", "again to a"));
  EXPECT_THAT(second.Texts(), ElementsAre("later to b"));

  first.Stop();
  for (const NodeId& id : ids["a"]) EXPECT_TRUE(waitForStatus(id, Status::kClosed));
  EXPECT_EQ(server->SendText(ids["a"].back(), "gone"), kFail);
  EXPECT_EQ(server->SendTextAndWait(ids["b"].front(), "still to b"), kOk);
}

TEST(DirectConnection, ARejectedPeerIsRemoved) {
  Site site;
  auto* server = new RecordingNode("server");
  server->onMessage = [](const Message&, Channel& channel) { channel.Reject(); };
  site.Launch(server);
  RecordingNode& client = site.Launch("client");
  const NodeId id = connect(client, *server);
  EXPECT_EQ(client.SendTextAndWait(id, "hello"), kOk);
  EXPECT_TRUE(waitForStatus(id, Status::kClosed));
  EXPECT_TRUE(server->events.WaitFor("OnNodeDisconnect"));
}

TEST(DirectConnection, APeerThatIsRejectedAfterItHasLeftIsRemovedToo) {
  Site site;
  RecordingNode& client = site.Launch("client");
  auto* server = new RecordingNode("server");
  server->onMessage = [&client](const Message&, Channel& channel) {
    client.Stop();
    EXPECT_TRUE(waitUntil([&] { return channel.GetStatus() == Status::kClosed; }));
    channel.Reject();
  };
  client.SendText(connect(client, site.Launch(server)), "hello");
  EXPECT_TRUE(server->events.WaitFor("OnNodeDisconnect"));
}

TEST(DirectConnection, APoolThatPeersIntroducedGoesWithTheLastOfThem) {
  Site site;
  RecordingNode& server = site.Launch("server", listeningOn(ConnectionType::kWebSocket));
  const auto countPools = [&server] { return NodeImpl::Of(server).GetParts().selections.GetPools().size(); };
  const std::size_t before = countPools();
  // Each visitor names a pool of its own; the last two, names that no node can have.
  const std::string tooLong(StrangerBounds::kPeerPoolNameBytes, 'x');
  for (const std::string& name : std::vector<std::string>{"first", "second", tooLong + "1", tooLong + "2"}) {
    Site elsewhere;
    RecordingNode& visitor = elsewhere.Launch(name);
    // The server drops those of the names that no node can have, so their requests never reach it.
    EXPECT_EQ(visitor.SendTextAndWait(connect(visitor, server, ConnectionType::kWebSocket), "hello"),
              name.size() > StrangerBounds::kPeerPoolNameBytes ? kFail : kOk);
  }
  EXPECT_TRUE(waitUntil([&] { return countPools() == before; })) << countPools() << " pools";
  EXPECT_EQ(site.errors.Count("ignores the peers that introduce themselves with a pool name longer than 1024 "
                              "bytes"),
            1u);
}

// The compute thread forgets a pool when its last peer goes, which may be just when a user selects in it.
TEST(DirectConnection, APoolIsNeverForgottenWithASelectionInIt) {
  Site site;
  Selections& selections = NodeImpl::Of(site.Launch("client")).GetParts().selections;
  std::atomic<bool> forgetting = false;
  std::atomic<bool> selecting = true;
  std::thread forgetter([&] {
    while (selecting) {
      for (std::shared_ptr<NodePoolImpl>& pool : selections.GetPools())
        selections.ForgetIfIdle(std::exchange(pool, nullptr));
      forgetting = true;
    }
  });
  while (!forgetting) std::this_thread::yield();

  int lost = 0;
  for (int round = 0; round < 20000; ++round) {
    const Criterion criterion;
    NodeId id;
    const bool made =
        selections.GetOrCreatePool("w")->AddPendingSelection(id, criterion, SelectionKind::kByHypervisor);
    // Where its answers will look for it.
    const std::shared_ptr<NodePoolImpl> pool = selections.GetOrCreatePool("w");
    if (!made || !pool->HasPendingSelection()) ++lost;
    pool->FailSelection(criterion.GetImpl().GetUniqueId());
  }
  selecting = false;
  forgetter.join();
  EXPECT_EQ(lost, 0);
}

TEST(DirectConnection, ANodeCanSelectItself) {
  Site site;
  RecordingNode& node = site.Launch("alone");
  NodeId self;
  ASSERT_EQ(node.SelectMyself(self), kOk);
  EXPECT_EQ(node.SendTextAndWait(self, "note"), kOk);
  EXPECT_THAT(node.Texts(), ElementsAre("note"));
}

TEST(DirectConnection, AnUnusedNodeStopsAfterItsLastPeer) {
  Site site;
  RecordingNode& server = site.Launch("server", NodeSettings().SetTimeoutInSeconds(0));
  RecordingNode& client = site.Launch("client");
  const NodeId first = connect(client, server);
  const NodeId second = connect(client, server);
  ASSERT_TRUE(server.events.WaitFor("OnNodeConnect", 2));

  first.Close();
  ASSERT_TRUE(server.events.WaitFor("OnNodeDisconnect"));
  EXPECT_EQ(client.SendTextAndWait(second, "still here"), kOk);
  EXPECT_FALSE(server.IsStopped());
  second.Close();
  EXPECT_TRUE(server.events.WaitFor("OnHypervisorDisconnect"));
}

}  // namespace
}  // namespace QZ::Testing
