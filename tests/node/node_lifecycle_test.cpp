// Starting, pumping, stopping and destroying nodes; their contexts and settings.

#include <algorithm>
#include <filesystem>
#include <future>

#include <qz/core/binary_writer.h>
#include <qz/node/blocked_node.h>
#include <qz/node/callback_node.h>
#include <qz/node/execute_options.h>

#include "node/context_impl.h"
#include "node/node_fixture.h"
#include "support/certificates.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/temp_dir.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::StartsWith;

std::string portOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

struct Mortal : Node {
  Mortal(StringView name, Journal journal) : Node(name), deaths(std::move(journal)) {}
  ~Mortal() override { deaths.Add(toUtf8String(GetPoolName()) + (IsStopped() ? "" : " running")); }
  const Journal deaths;
};

TEST(Launcher, OwnsItsNodesAndDestroysThoseThatCannotStart) {
  const Journal deaths;
  Site site;
  for (const char* reserved : {"", "qz.test"})
    EXPECT_FALSE(site.launcher->Launch(*new Mortal(reserved, deaths)));
  for (const char* name : {"qz", "aqz.x", "last"})
    EXPECT_FALSE(site.Launch(new Mortal(name, deaths)).IsStopped());
  site.launcher.reset();
  EXPECT_THAT(deaths.Lines(), ElementsAre("", "qz.test", "last", "aqz.x", "qz"));
}

TEST(Launcher, WaitsForItsOwnNodesOnly) {
  Site site;
  Site neighbour(site.context);
  RecordingNode& other = neighbour.Launch("other");
  auto& blocked = site.Launch(new Recording<BlockedNode>("blocked"));
  EXPECT_THAT(blocked.events.Lines(), ElementsAre());
  ASSERT_EQ(site.launcher->Unblock(blocked), kOk);
  EXPECT_EQ(site.launcher->Unblock(blocked), kNothingDone);

  EXPECT_EQ(other.SendTextAndWait(connect(other, blocked), "hello"), kOk);
  blocked.Stop();
  EXPECT_EQ(site.launcher->WaitAll(), kOk);
  EXPECT_THAT(blocked.events.Lines(), ElementsAre("OnHypervisorConnect", "OnNodeConnect ", "OnText hello",
                                                  "OnNodeDisconnect", "OnHypervisorDisconnect"));
  EXPECT_FALSE(other.IsStopped());
}

TEST(Launcher, HandlesThatOutliveTheirNodeActClosed) {
  HeldRequests held;
  Site site;
  RecordingNode& server = site.Launch(held.NewNode("server"));
  RecordingNode& client = site.Launch("client");
  NodePool pool;
  MessageBalancer balancer;
  ASSERT_EQ(client.Connect("nobody", pool), kOk);
  ASSERT_EQ(pool.CreateMessageBalancer(balancer, resendIfNoAnswer), kOk);
  balancer.SendText("never taken");
  NodeId id = connect(client, server);
  auto wait =
      std::async(std::launch::async, [&client, id] { return client.SendTextAndWait(id, "never answered"); });
  const Channel channel = held.Take();
  const NodeId fromChannel = channel.ToNodeId();

  site.launcher.reset();
  EXPECT_EQ(wait.get(), kOk);
  BinaryWriter writer;
  for (const NodeId& kept : {id, fromChannel}) {
    EXPECT_EQ(kept.GetStatus(), Status::kClosed);
    EXPECT_EQ(writer.WriteNodeId(kept), kFail);
    EXPECT_EQ(kept.Close(), kFail);
  }
  EXPECT_EQ(pool.Select(id), kFail);
  EXPECT_EQ(pool.CreateMessageBalancer(balancer), kFail);
  EXPECT_EQ(balancer.SendText("late"), kFail);
  EXPECT_EQ(balancer.WaitAll(), kFail);
  EXPECT_EQ(channel.AnswerText("late"), kFail);
}

TEST(Node, RefusesWhatItCannotDo) {
  Site site;
  RecordingNode& node = site.Launch("node");
  NodePool pool;
  NodeId id;
  EXPECT_EQ(node.Connect("", pool), kFail);
  EXPECT_EQ(node.Connect("qz.local.monitor", pool), kFail);
  EXPECT_EQ(pool.Select(id), kFail);
  EXPECT_EQ(MessageBalancer().SendText("x"), kFail);
  ASSERT_EQ(node.Connect("workers", pool), kOk);
  EXPECT_EQ(pool.Select(id), kFail) << "without a hypervisor";

  node.Stop();
  EXPECT_EQ(node.Connect("workers", pool), kFail);
  EXPECT_EQ(PrivateServices::ConnectNode(node, "localhost:1", id), kFail);
  EXPECT_EQ(node.Execute("true"), kFail);
  EXPECT_EQ(id.GetStatus(), Status::kClosed);
}

std::vector<std::string> threadNames() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name = contentsOf(task.path() / "comm");
    if (name.ends_with('\n')) name.pop_back();
    names.push_back(std::move(name));
  }
  return names;
}

TEST(Node, ItsTwoThreadsAreToldApartWhateverTheLengthOfItsName) {
  // The kernel keeps 15 bytes of a name, and a character is not cut in two.
  const struct {
    std::string pool;
    std::string compute;
    std::string io;
  } cases[] = {
      {"short", "short", "short I/O"},
      {"worker.of.the.pool", "worker.of.the.p", "worker.of.t I/O"},
      {"abcdefghij\u00e9-pool", "abcdefghij\u00e9-po", "abcdefghij I/O"},
  };
  Site site;
  for (const auto& [pool, compute, io] : cases) site.Launch(pool);
  const std::vector<std::string> names = threadNames();
  for (const auto& [pool, compute, io] : cases) {
    SCOPED_TRACE(pool);
    EXPECT_EQ(std::ranges::count(names, compute), 1);
    EXPECT_EQ(std::ranges::count(names, io), 1);
  }
}

TEST(Node, RunsProgramsThatFindItsHypervisor) {
  const ScopedEnv port("QZ_HYPERVISOR_PORT", "2097");
  const TempDir folder;
  Site site;
  const ScopedEnv unset("QZ_HYPERVISOR_PORT", std::nullopt);
  RecordingNode& node = site.Launch("node", NodeSettings().SetIdentifier("n1"));

  int exitCode = 0;
  const ExecuteOptions options(ZRTUnicodeString(folder.Path("out")), exitCode);
  EXPECT_EQ(node.ExecuteAndWait(folder.WriteScript("child", "echo $QZ_HYPERVISOR_PORT; exit 3"), options),
            kOk);
  EXPECT_EQ(exitCode, 3);
  EXPECT_EQ(folder.Read("out"), "2097\n");

  EXPECT_EQ(node.Execute("no-such-program", options), kFail);
  EXPECT_EQ(exitCode, 127);
  EXPECT_EQ(node.Execute(""), kFail);
  EXPECT_THAT(site.errors.Lines("A node from pool 'node' with the identifier 'n1' "),
              ElementsAre(StartsWith("can't execute 'no-such-program'\nIt was not found in the $PATH: /"),
                          "can't execute ''"));
}

TEST(CallbackNode, RunsItsHandlersOnTheThreadThatPumpsIt) {
  Site site;
  auto& node = site.Launch(new Recording<CallbackNode>("pumped"));
  RecordingNode& client = site.Launch("client");
  const NodeId id = connect(client, node);

  std::promise<void> pumped;
  std::thread owner([&] {
    EXPECT_TRUE(waitUntil([&] { return node.Callback().HasTreated(); }));  // The introduction.
    EXPECT_FALSE(node.Callback().HasTreated());
    for (const char* text : {"a", "b", "c"}) client.SendText(id, text);
    EXPECT_TRUE(waitUntil([&] { return node.GetPendingMessagesCount() == 3; }));
    const CallbackResult first = node.Callback();
    EXPECT_TRUE(first.HasTreated());
    EXPECT_EQ(first.RemainingMessagesCount(), 2);
    EXPECT_THAT(node.Texts(), ElementsAre("a"));
    pumped.set_value();
    node.RunAndWait();
  });
  pumped.get_future().wait();
  EXPECT_FALSE(node.Callback().HasTreated());
  node.RunAndWait();
  EXPECT_EQ(site.errors.Count("should not call CallbackNode::RunAndWait/Callback in different threads!"), 2u);

  EXPECT_TRUE(node.events.WaitFor("OnText c"));
  node.Stop();
  owner.join();
  EXPECT_THAT(node.Texts(), ElementsAre("a", "b", "c"));
  EXPECT_EQ(node.events.Count("OnHypervisorDisconnect"), 1u);
}

TEST(CallbackNode, PumpsWhileItWaits) {
  Site site;
  RecordingNode& server = site.Launch(&(new RecordingNode("server"))->Echo());
  auto& node = site.Launch(new Recording<CallbackNode>("pumped"));
  EXPECT_EQ(node.SendTextAndWait(connect(node, server), "hello"), kOk);
  EXPECT_THAT(node.Texts(), ElementsAre("hello"));
}

/// Arguments: a certificate file. Prints what the node reports; fails when it starts all the same.
QZ_ROLE(ListenWithCertificate) {
  Site site;
  const bool started = site.launcher->Launch(
      *new RecordingNode("fourth", listeningOn(ConnectionType::kSocket).SetCertificate(arguments[0])));
  for (const std::string& line : site.errors.Lines()) std::puts(line.c_str());
  return started ? 1 : 0;
}

TEST(Listening, TakesTheFirstFreePortOfItsRangeOrFailsTheStart) {
  Site site;
  const std::string taken = portOf(PrivateServices::GetUrl(
      site.Launch("first", listeningOn(ConnectionType::kSocket)), ConnectionType::kSocket));

  RecordingNode& second = site.Launch(
      "second", listeningOn(ConnectionType::kWebSocket).SetWebSocketRange(taken + ",0").SetHostname("h"));
  EXPECT_THAT(PrivateServices::GetUrl(second, ConnectionType::kWebSocket),
              testing::AllOf(StartsWith("ws://h:"), testing::Ne("ws://h:" + taken)));
  EXPECT_EQ(PrivateServices::GetUrl(second, ConnectionType::kSocket), "");

  EXPECT_FALSE(site.launcher->Launch(*new RecordingNode("third", NodeSettings().SetSocketRange(taken))));
  EXPECT_THAT(
      site.errors.Lines(),
      ElementsAre("A node from pool 'third' can't start. Cannot listen on any port within the range \"" +
                  taken + '"'));

  // A certificate that cannot be read decides TLS for the whole process, so it is tried in another one.
  const Outcome missing = run(role("ListenWithCertificate", {"/no/such/file"}));
  EXPECT_EQ(missing.exitCode, 0);
  EXPECT_EQ(missing.output,
            "A node from pool 'fourth' can't listen because the certificate or privatekey is invalid\n"
            "Failed to create socket connection\n");
}

TEST(Listening, SpeaksTlsAndTellsTheRunScript) {
  const TempDir folder;
  const ScopedEnv scripts("YRL_QTE_TMP", folder.Path());
  const ScopedEnv seed("QZRUN_DETACH_SEED", "7");
  const auto& identity = localhostCertificate();
  Site site;
  RecordingNode& server = site.Launch("server", listeningOn(ConnectionType::kSocket)
                                                    .SetCertificate(identity.certificate)
                                                    .SetPrivateKey(identity.privateKey));
  const std::string url = PrivateServices::GetUrl(server, ConnectionType::kSocket);
  EXPECT_THAT(url, StartsWith("qz+ssl://localhost:"));
  EXPECT_EQ(folder.Read("qzrun7.sh"), "export QZ_NODE_SOCKET_URL=" + url + "\n");

  RecordingNode& client = site.Launch("client");
  EXPECT_EQ(client.SendTextAndWait(connect(client, url), "secret"), kOk);
  EXPECT_THAT(server.Texts(), ElementsAre("secret"));
}

TEST(Context, NamesItsHypervisor) {
  const std::pair<Context, const char*> cases[] = {
      {Context(), "127.0.0.1:-1"},
      {Context(2097), "127.0.0.1:2097"},
      {Context("h", 9000, Secured::kYes), "https://h:9000"},
      {Context("h", 9000, Secured::kNo), "h:9000"},
      {Context("x", true), "wss://x"},
      {Context("ws://x", true), "ws://x"},
  };
  for (const auto& [context, address] : cases) EXPECT_EQ(context.GetImpl()->GetHypervisorAddress(), address);
  EXPECT_FALSE(Context::HasHypervisor());

  const ScopedEnv variable("QZ_HYPERVISOR_PORT", "https://h:444");
  int port = 0;
  EXPECT_TRUE(Context::HasHypervisor(port));
  EXPECT_EQ(port, 444);
  EXPECT_EQ(Context().GetImpl()->GetHypervisorAddress(), "https://h:444");
}

TEST(Context, ReportsWhyANodeCannotStart) {
  Context context(1);
  const Journal lines;
  context.RegisterErrors([lines](const ZRTUnicodeString& line) { lines.Add(toUtf8String(line)); });
  EXPECT_FALSE(NodesLauncher(context).Launch(*new RecordingNode("lost")));
  EXPECT_THAT(
      lines.Lines(),
      ElementsAre(testing::MatchesRegex(
          "[-0-9]{10} [:0-9]{8}\\.[0-9]{6} \\[Praxwell\\] \\[pid: [0-9]+\\] ERROR: A node from pool 'lost' "
          "can't start\\. No Hypervisor was found listening on 127\\.0\\.0\\.1:1")));
}

/// Prints the head of an error line taken on a simulated clock, which starts at one second.
QZ_ROLE(PrefixAnError) {
  Context context(1);
  context.RegisterErrors(
      [](const StringView& prefix, const StringView&) { std::puts(prefix.ToString().c_str()); });
  context.GetImpl()->PublishError("lost");
  return 0;
}

TEST(Context, ErrorLinesGiveAllSixDigitsOfTheMicroseconds) {
  // The first reading of the simulated clock is 1.000000, and the next ones follow it closely: a fraction
  // without its leading zeros would read as tenths of a second.
  const Outcome outcome = run(role("PrefixAnError"), {{"QZ_SIMULATION", "1"}, {"TZ", "UTC0"}});
  EXPECT_THAT(outcome.output, testing::MatchesRegex("1970-01-01 00:00:01\\.0[0-9]{5} \\[Praxwell\\] \\[pid: "
                                                    "[0-9]+\\] ERROR: \n"));
}

TEST(NodeSettings, SomeSettersDependOnEarlierOnes) {
  EXPECT_EQ(NodeSettings().SetTenant("abc-def").GetTenant(), "ABC");
  EXPECT_EQ(NodeSettings().SetLimitToTenant("abc-def").SetTenant("xyz").GetTenant(), "abc-def");
  EXPECT_EQ(NodeSettings().AddWebsocketHeader("A", "1").SetAuthorizationHeader("t").GetHeaders(),
            "A: 1\r\nAuthorization: t\r\n");

  NodeSettings settings;
  settings.AddConnectionType(ConnectionType::kSharedMemory).SetConnectionType(ConnectionType::kSocket);
  EXPECT_THAT(settings.AddConnectionType(ConnectionType{7}).GetValues().listensOn,
              ElementsAre(false, false, true, false));
}

}  // namespace
}  // namespace QZ::Testing
