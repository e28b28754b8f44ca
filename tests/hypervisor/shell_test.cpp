#include <gmock/gmock.h>

#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <string>
#include <vector>

#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/system/file_mapping.h>

#include "engine/socket_listener.h"
#include "hypervisor/hypervisor_impl.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "hypervisor/stop_wait_area.h"
#include "node/context_impl.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/futex_sleeper.h"
#include "support/named_node.h"
#include "support/recording_node.h"
#include "support/test_hypervisor.h"

namespace QZ::Testing {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;

constexpr std::string_view kLoopbackFile = R"({ "hypervisorSettingsVersion": 2,
    "network": {"onlyLocalConnection": true} }
)";

std::shared_ptr<HypervisorSettingsImpl> loopbackSettings() {
  auto settings = std::make_shared<HypervisorSettingsImpl>();
  settings->SetOnlyLocalConnection();
  return settings;
}

size_t countHypervisorThreads() {
  size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    count += contentsOf(task.path() / "comm").starts_with("Hypervisor");
  }
  return count;
}

class Shell : public ::testing::Test {
 protected:
  TempDir folder;
  Context context{0};
  const Journal errors = recordErrors(context);
  uint32_t port = 0;
};

TEST_F(Shell, StartsFromTheFileThatTheEnvironmentNames) {
  const ScopedEnv file("QZ_HYPERVISOR_SETTINGS", folder.Write("s.json", kLoopbackFile));
  HypervisorImpl hypervisor(*context.GetImpl(), nullptr);
  ASSERT_EQ(hypervisor.Start(port), kOk);

  RawPeer tool(port);
  EXPECT_THAT(tool.Request(R"({"_":"settings?"})"), ElementsAre(kLoopbackFile));
  EXPECT_THAT(tool.Request(R"({"_":"revision"})"), ElementsAre(R"({"answer":428251126})"));
  uint32_t again = 0;
  EXPECT_EQ(hypervisor.Start(again), kNothingDone);
  EXPECT_EQ(again, port);
  EXPECT_THAT(errors.Lines(), ElementsAre());
}

TEST_F(Shell, WrongSettingsStartNothing) {
  const ScopedEnv file("QZ_HYPERVISOR_SETTINGS",
                       folder.Write("s.json", R"({"hypervisorSettingsVersion":2,"socketPort":4000})"));
  HypervisorImpl hypervisor(*context.GetImpl(), nullptr);

  EXPECT_THAT(errors.Lines(), ElementsAre(EndsWith("Invalid key for this version: socketPort"),
                                          "The hypervisor can't start because the settings are invalid"));
  EXPECT_EQ(hypervisor.GetPort(port), kFail);
  EXPECT_EQ(hypervisor.Start(port), kFail);
  EXPECT_EQ(hypervisor.ListenOnWebSocket(port), kFail);
  EXPECT_EQ(hypervisor.Link("127.0.0.1", 1), kFail);
  hypervisor.SetPresetName("ignored");
  EXPECT_EQ(hypervisor.AddMonitoringUsers({"ann"}), kOk);
  EXPECT_EQ(hypervisor.Run(), 0U);
  EXPECT_EQ(hypervisor.Stop(), kOk);
}

TEST_F(Shell, ThePortOfTheContextOverridesThatOfTheSettings) {
  const auto taken = SocketListener::Create(0, false, true);
  const auto settings = loopbackSettings();
  settings->socketPort = 0;
  Context elsewhere(taken->GetPort());
  const Journal reports = recordErrors(elsewhere);

  EXPECT_EQ(HypervisorImpl(*elsewhere.GetImpl(), settings).GetPort(port), kFail);
  EXPECT_THAT(reports.Lines(), ElementsAre("The hypervisor can't listen on these socket ports: [" +
                                           std::to_string(taken->GetPort()) + "]: Address already in use"));
}

constexpr std::string_view kReported = "reported: ";

/// The TLS set-up belongs to the process and a failed one stays failed, so it is tried in a process of its
/// own: a second try in the same one would be told that the libraries can't be loaded.
QZ_ROLE(UnusableCertificate) {
  const TempDir folder;
  Context context(0);
  const Journal errors = recordErrors(context);
  const auto settings = loopbackSettings();
  settings->SetCertificate(folder.Write("certificate.pem", "nonsense"));
  uint32_t port = 0;
  const bool refused = HypervisorImpl(*context.GetImpl(), settings).GetPort(port) == kFail;
  for (const std::string& line : errors.Lines()) std::printf("%s%s\n", kReported.data(), line.c_str());
  return refused ? 0 : 1;
}

TEST_F(Shell, AnUnusableCertificateOpensNoPort) {
  const Outcome outcome = run(role("UnusableCertificate"));
  EXPECT_EQ(outcome.exitCode, 0);
  std::vector<std::string> reported;
  std::istringstream lines(outcome.output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(kReported)) reported.push_back(line.substr(kReported.size()));
  }
  EXPECT_THAT(reported,
              ElementsAre("The hypervisor can't start because the certificate or privatekey is invalid"))
      << outcome.output;
}

TEST_F(Shell, RunEndsWithTheFlagsOfTheStopAndWakesItsWaitArea) {
  HypervisorImpl hypervisor(*context.GetImpl(), loopbackSettings());
  ASSERT_EQ(hypervisor.GetPort(port), kOk);
  auto run = std::async(std::launch::async, [&] { return hypervisor.Run(); });
  FileMapping mapping;
  uint32_t seed = 0;
  const auto* area = static_cast<StopWaitArea*>(mapping.Create(seed, sizeof(StopWaitArea)));
  // The hypervisor maps the area elsewhere, as another process would.
  const FutexSleeper requester(area->ended, 0);
  ASSERT_TRUE(waitUntil([&] { return requester.IsAsleep(); }));

  RawPeer tool(port);
  tool.Send(members(R"({"_":"stop","stopOptions":2})").Add("seed", seed));

  EXPECT_EQ(run.get(), 2U);
  EXPECT_EQ(area->ended, 1U);
  EXPECT_EQ(area->processFailure, 0U);
  EXPECT_TRUE(waitUntil([&] { return requester.HasWoken(); }));
}

TEST(Stopping, MayFollowTheStartAtOnce) {
  for (int i = 0; i < 20; ++i) {
    TestHypervisor hypervisor;
    ASSERT_EQ(hypervisor.Impl().Stop(), kOk);
    uint32_t port = 0;
    ASSERT_EQ(hypervisor.Impl().GetPort(port), kFail);
  }
}

TEST(Stopping, IsRefusedWhileAUserNodeIsConnectedAndOtherwiseEndsEverything) {
  TestHypervisor hypervisor;
  NodesLauncher launcher(hypervisor.GetContext());
  NamedNode& worker = NamedNode::Launch(launcher, "worker", "w");
  NamedNode& client = NamedNode::Launch(launcher, "client");
  ASSERT_EQ(countHypervisorThreads(), 2U);

  EXPECT_EQ(hypervisor.Impl().Stop(StopOptions(StopOptions::kOnlyIfNoNodes | StopOptions::kWaitProcesses)),
            kNothingDone);
  // The end of the last process must not bring the refused stop back.
  hypervisor.Ask(R"({"_":"execute","executable":"true"})");
  ASSERT_TRUE(waitUntil([&] { return hypervisor.GetContext().GetImpl()->GetProcessRegistry().IsEmpty(); }));
  EXPECT_EQ(client.AskName(client.Select("worker")), "w");

  EXPECT_EQ(hypervisor.Impl().Stop(), kOk);
  EXPECT_TRUE(waitUntil([&] { return worker.WasDisconnected() && client.WasDisconnected(); }));
  EXPECT_TRUE(waitUntil([] { return countHypervisorThreads() == 0; }));
  EXPECT_NE(SocketListener::Create(static_cast<int>(hypervisor.Port()), false, true), nullptr);
}

TEST(WebSocketPort, IsOpenedOnceAndATakenOneIsReported) {
  auto taken = SocketListener::Create(0, false, true);
  const std::string port = std::to_string(taken->GetPort());
  TestHypervisor hypervisor(
      "{}", [&](HypervisorSettingsImpl& settings) { settings.webSocketPort = taken->GetPort(); });
  EXPECT_THAT(hypervisor.Connect().Request(R"({"_":"listenOnWebSocket","answer":true})"),
              ElementsAre("ERROR: WebSocket port already used '" + port + "'"));
  EXPECT_THAT(hypervisor.Errors().Lines(),
              ElementsAre("The hypervisor can't listen on these websocket ports: [" + port +
                          "]: Address already in use"));

  TestHypervisor other;
  uint32_t first = 0;
  uint32_t second = 0;
  EXPECT_EQ(other.Impl().ListenOnWebSocket(first), kOk);
  EXPECT_EQ(other.Impl().ListenOnWebSocket(second), kNothingDone);
  EXPECT_EQ(second, first);
  EXPECT_THAT(other.Connect().Request(R"({"_":"listenOnWebSocket","answer":true})"),
              ElementsAre("Listening on websocket port '" + std::to_string(first) + "'"));
}

TEST(MainLoop, ReportsAPassThatIsLateButNotTheFirst) {
  MockTime clock;
  TestHypervisor hypervisor;
  hypervisor.Connect().Sync();
  EXPECT_THAT(hypervisor.Errors().Lines(), ElementsAre());

  clock.FastForward(1000);
  EXPECT_TRUE(hypervisor.Errors().WaitFor("Hypervisor loop delayed by "));
}

TEST(MainLoop, TellsANodeOnceThatItHasOutgrownItsSoftLimit) {
  TestHypervisor hypervisor(R"({"processProvisioning":{"strategy":"cloud","pools":[
      {"names":["w"],"launcher":{"executable":"false","softMemoryLimitInMB":1}}]}})");
  RawPeer worker = hypervisor.Connect();
  worker.Declare("w", JSON::JOStream().Add("pid", getPid()));
  const JSON::JIStream notice = worker.Receive("softMemLimitReached");
  EXPECT_GT(notice.ReadInt32("mem"), notice.ReadInt32("limit"));

  worker.Send(R"({"_":"loop"})");
  EXPECT_FALSE(worker.HasReceived("softMemLimitReached"));
  EXPECT_EQ(hypervisor.Errors().Count("from pool 'w' has reached the limit of 1 MB. It uses "), 1U);
}

TEST(MainLoop, GivesTheProbesTheSettingsPathAsOneArgument) {
  TempDir folder;
  folder.WriteScript("QZHypervisor", "printf '<%s>' \"$@\" > " + folder.Path("tmp") + " && mv " +
                                         folder.Path("tmp") + " " + folder.Path("arguments"));
  const ScopedEnv path("PATH", folder.Path() + ":/usr/bin:/bin");
  const std::string file =
      folder.Write("my settings/s.json",
                   R"({"hypervisorSettingsVersion":2,"probes":[{"name":"n","function":"f","library":"l"}]})");

  TestHypervisor hypervisor("{}",
                            [&](HypervisorSettingsImpl& settings) { settings.LoadFromFile(file, nullptr); });

  ASSERT_TRUE(waitUntil([&] { return !folder.Read("arguments").empty(); }));
  EXPECT_EQ(folder.Read("arguments"), "<probes><><" + file + ">");
}

TEST(Interpreter, NamesAPoolThatIsBothLocalAndDistantAndKeepsBoth) {
  TestHypervisor hypervisor(R"({"processProvisioning":{"strategy":"cloud","pools":[
      {"names":["p"],"distant":"ws://there"},{"names":["p"],"launcher":{"executable":"true"}}]}})");
  EXPECT_TRUE(
      hypervisor.Errors().WaitFor("The keys distant and launcher are mutually exclusive, fix the pool: p"));
  RawPeer tool = hypervisor.Connect();
  tool.Declare("qz.local.send");
  EXPECT_EQ(tool.Ask(R"({"_":"isPoolDistant","pool":"p"})").ReadInt32("answer"), 1);
  EXPECT_TRUE(hypervisor.Ask(R"({"_":"nbOfNodesPerPool?"})").ReadObject("pools").Exist("p"));
}

QZ_ROLE(HypervisorWithParent) {
  Context context(0);
  HypervisorImpl hypervisor(*context.GetImpl(), loopbackSettings());
  std::puts("listening");
  hypervisor.Run();
  return 1;
}

TEST(MainLoop, EndsTheProcessWhenItsParentIsGone) {
  ChildProcess parent({"sleep", "100"});
  ChildProcess hypervisor(role("HypervisorWithParent"), {{"MKQTE_PID", std::to_string(parent.Pid())}});
  ASSERT_TRUE(hypervisor.WaitForOutput("listening"));
  parent.Signal();
  EXPECT_EQ(hypervisor.Wait(), 0);
}

}  // namespace
}  // namespace QZ::Testing
