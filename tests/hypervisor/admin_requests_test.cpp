#include <gmock/gmock.h>

#include "hypervisor/error_history.h"
#include "hypervisor/hypervisor_impl.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/test_hypervisor.h"
#include "system/processes.h"
#include "transport/stranger_bounds.h"

namespace QZ::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(AdminRequests, AreAnswered) {
  TestHypervisor hypervisor(
      R"({"processProvisioning":{"strategy":"cloud","pools":[{"names":["far"],"distant":"ws://there"}]}})");
  hypervisor.Impl().SetPresetName("start s.json");
  const std::vector<std::pair<std::string, std::vector<std::string>>> exchanges{
      {R"({"_":"getPrivateIP"})", {"127.0.0.1"}},
      {R"({"_":"nbHypervisors"})", {R"({"_":"nbHypervisors!","answer":1})"}},
      {R"({"_":"restart"})", {"start s.json"}},
      {R"({"_":"restart"})", {"start s.json"}},
      {R"({"_":"resolveHypervisor","hypervisorId":0})",
       {R"({"ip":"127.0.0.1","port":)" + std::to_string(hypervisor.Port()) + "}"}},
      {R"({"_":"resolveHypervisor","hypervisorId":7})", {}},
      {R"({"_":"execute","executable":"no-such-program","answer":true})",
       {"ERROR: Executable not found 'no-such-program'"}},
      {R"({"_":"execute","executable":"no-such-program"})", {}},
      {R"({"_":"execute","executable":"true","answer":true})", {}},
      {R"({"_":"storeGet","store":"s","key":"k"})", {}},
      {R"({"_":"isPoolDistant","pool":"far"})",
       {R"({"_":"isPoolDistant!","answer":1,"pool":"far","url":"ws://there"})"}},
      {R"({"_":"isPoolDistant","pool":"near"})", {R"({"_":"isPoolDistant!","answer":0,"pool":"near"})"}},
  };
  RawPeer tool = hypervisor.Connect();
  tool.Declare("qz.local.send");
  for (const auto& [request, answers] : exchanges) EXPECT_EQ(tool.Request(request), answers) << request;
}

TEST(AdminRequests, TheGraphLeavesOutReservedNodesButNamesTheirStores) {
  TestHypervisor hypervisor(R"({"group":"g"})");
  RawPeer master = hypervisor.Connect();
  master.Declare("qz.store.main");
  RawPeer node = hypervisor.Connect();
  node.Declare("p", members(R"({"identifier":"a","podId":"pod","revision":7})"));
  node.SendSelection("missing");
  node.Sync();

  const JSON::JIStream graph = hypervisor.Ask(R"({"_":"graph"})");
  EXPECT_EQ(graph.ReadStdString("group"), "g");
  EXPECT_EQ(graph.ReadUint32("port"), hypervisor.Port());
  EXPECT_FALSE(graph.Exist("monitoringUsers"));
  EXPECT_THAT(graph.ReadStdStrings("stores"), ElementsAre("main"));
  ASSERT_EQ(graph.ReadObjects("nodes").size(), 1U);
  const JSON::JIStream vertex = graph.ReadObjects("nodes")[0];
  EXPECT_EQ(vertex.ReadStdString("identifier") + vertex.ReadStdString("podId"), "apod");
  EXPECT_EQ(vertex.ReadObjects("pendingConnections").at(0).ReadStdString("pool"), "missing");
}

TEST(AdminRequests, TheSecretGoesToTheCredentialsPoolOnly) {
  TestHypervisor hypervisor(R"({"authentication":{"keywardURL":"http://127.0.0.1:1"}})");
  hypervisor.Ask(R"({"_":"secret!","name":"service","key":"hush"})");
  RawPeer credentials = hypervisor.Connect();
  credentials.Declare("qz.local.credentials");
  RawPeer other = hypervisor.Connect();
  other.Declare("p");

  EXPECT_EQ(credentials.Ask(R"({"_":"secret?"})").ReadStdString("key"), "hush");
  EXPECT_THAT(hypervisor.Connect().Request(R"({"_":"secret?"})"), IsEmpty());
  EXPECT_THAT(other.Request(R"({"_":"secret?"})"), IsEmpty());
  EXPECT_THAT(hypervisor.Errors().Lines(), ElementsAre("An unauthorized node 'p' has requested the Secret"));
  EXPECT_TRUE(hypervisor.Ask(R"({"_":"graph"})").Exist("lastSecret"));
}

TEST(AdminRequests, ProbesAndUsageAreKeptAndOnlyFlaggedErrorsPublished) {
  TestHypervisor hypervisor(R"({"usage":["p"]})");
  RawPeer tool = hypervisor.Connect();
  tool.Send(R"({"_":"probes","disk":3,"gpu":{"currentMemory":100}})");
  tool.Send(R"({"_":"usage!","pool":"p","usage":"pages","increment":5})");
  tool.Send(R"({"_":"usage!","pool":"q","usage":"pages","increment":5})");
  tool.Send(R"({"_":"publishError","message":"quiet"})");
  tool.Send(R"({"_":"publishError","message":"loud","fromController":true})");

  EXPECT_EQ(tool.Ask(R"({"_":"load?"})").ReadRawObject("probes"),
            R"({"disk":3,"gpu":{"currentMemory":100,"estimatedMemory":100}})");
  const JSON::JIStream usage =
      tool.Ask(R"({"_":"usage?","mode":1})").ReadObject("cumulativeUsage").ReadObject("");
  EXPECT_EQ(usage.ReadObject("p").ReadInt32("pages"), 5);
  EXPECT_FALSE(usage.Exist("q"));
  EXPECT_THAT(hypervisor.Errors().Lines(), ElementsAre("loud"));
}

class LingeringProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(waitUntil([&] { return getProcessName(process.Pid(), name) && name.ends_with("sleep"); }));
  }

  void Check(JSON::JOStream request, const std::string& expectedName) {
    hypervisor.Ask(
        request.Add("_", "checkProcess").Add("pid", process.Pid()).Add("name", expectedName).ToString());
  }

  TempDir folder;
  const std::string docker = folder.WriteScript("docker", "echo \"$@\" > " + folder.Path("arguments"));
  const ScopedEnv path{"PATH", folder.Path() + ":/usr/bin:/bin"};
  TestHypervisor hypervisor;
  ChildProcess process{{"sleep", "100"}};
  std::string name;
};

TEST_F(LingeringProcess, IsKilledOnlyWhenAskedAndStillTheSame) {
  Check(members(R"({"forceKill":true})"), "/another/program");
  Check({}, name);
  const std::string report =
      "The process " + name + " (pid=" + std::to_string(process.Pid()) + ") is still alive after 5 minutes.";
  EXPECT_THAT(hypervisor.Errors().Lines(), ElementsAre(report));
  EXPECT_TRUE(isProcessAlive(process.Pid()));

  Check(members(R"({"forceKill":true})"), name);
  EXPECT_THAT(hypervisor.Errors().Lines(), ElementsAre(report, report + " The hypervisor force killed it."));
  EXPECT_EQ(process.Wait(), 128 + SIGKILL);
}

TEST_F(LingeringProcess, AContainerIsRemovedByForceAndItsPidLeftAlone) {
  Check(members(R"({"forceKill":true,"containerId":"c1"})"), name);
  EXPECT_TRUE(waitUntil([&] { return folder.Read("arguments") == "rm --force c1\n"; }));
  EXPECT_EQ(hypervisor.Errors().Count("The Docker process " + name + " (containerId=c1, pid="), 1U);
  EXPECT_TRUE(isProcessAlive(process.Pid()));
}

TEST(ErrorHistory, KeepsTheLastThousandAndCountsThemAll) {
  ErrorHistory history;
  for (int i = 1; i <= 1001; ++i) history.Add(std::to_string(i));
  uint64_t cursor = 0;
  const auto read = [&] {
    JSON::JOStream out;
    history.Write(out, cursor);
    return JSON::JIStream(out);
  };

  const JSON::JIStream all = read();
  EXPECT_EQ(all.ReadInt32("newErrors"), 1001);
  ASSERT_EQ(all.ReadObjects("errors").size(), 1000U);
  EXPECT_EQ(all.ReadObjects("errors")[0].ReadStdString("message"), "2");
  EXPECT_EQ(JSON::JOStream(read()).ToString(), R"({"errors":[],"newErrors":0})");
}

/// The messages of the entries kept, oldest first.
std::vector<std::string> messagesOf(const ErrorHistory& history) {
  uint64_t cursor = 0;
  JSON::JOStream out;
  history.Write(out, cursor);
  std::vector<std::string> messages;
  for (const JSON::JIStream& entry : JSON::JIStream(out).ReadObjects("errors"))
    messages.push_back(entry.ReadStdString("message"));
  return messages;
}

TEST(ErrorHistory, BoundsItsBytesAndTheStrangersShareButKeepsTheNewestWhole) {
  ErrorHistory history;
  const std::string large(StrangerBounds::kHistoryBytes / 4, 'x');
  for (int i = 0; i < 8; ++i) history.Add(std::to_string(i) + large);
  std::vector<std::string> kept = messagesOf(history);
  ASSERT_EQ(kept.size(), 3U);
  EXPECT_EQ(kept.front()[0], '5');
  const std::string huge(2 * StrangerBounds::kHistoryBytes, 'y');
  history.Add(huge);
  EXPECT_THAT(messagesOf(history), testing::ElementsAre(huge));

  history.Add("own");
  for (size_t i = 0; i < StrangerBounds::kHistoryEntries; ++i)
    history.AddFromStranger("line\nforged " + large);
  kept = messagesOf(history);
  EXPECT_EQ(kept.size(), StrangerBounds::kHistoryStrangerEntries + 1);
  EXPECT_EQ(kept.front(), "own");
  EXPECT_TRUE(kept.back().starts_with(R"(line\nforged xxx)")) << kept.back().substr(0, 20);
  EXPECT_TRUE(kept.back().ends_with("x [cut from " + std::to_string(large.size() + 12) + " bytes]"));
  EXPECT_LE(kept.back().size(), StrangerBounds::kHistoryStrangerTextBytes + 32);
}

}  // namespace
}  // namespace QZ::Testing
