// Starting, restarting and stopping real hypervisors from the command line.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <cstdlib>
#include <filesystem>

#include "hypervisor/client/requests.h"
#include "hypervisor/hypervisor_core.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/locations.h"
#include "system/command_line.h"
#include "system/processes.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::HasSubstr;

/// A settings file for a port of its own, in a folder with a blank in its name.
class Start : public testing::Test {
 protected:
  /// A detached hypervisor is in nobody's process group, so one that a failed test leaves is ended here.
  ~Start() override {
    if (const int pid = RecordedPid()) killProcess(pid);
  }

  int RecordedPid() const { return std::atoi(contentsOf(pidFile).c_str()); }
  bool IsListening() const { return isListening(localAddress(port.Number())); }

  void StopAndExpectNoTrace() {
    const int pid = RecordedPid();
    EXPECT_EQ(runCommand({"stop", port.Text()}).exitCode, 0);
    EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(pid); }));
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    EXPECT_THAT(contentsOf(outputFile), testing::Not(HasSubstr("Sanitizer")));
  }

  const TempDir folder;
  const ReservedPort port;
  const std::string settings =
      folder.Write("a folder/s.json",
                   settingsOf(R"("network":{"onlyLocalConnection":true,"socketPort":)" + port.Text() + "}"));
  const std::string pidFile = folder.Path("a folder/pid");
  const std::string outputFile = folder.Path("output");
};

TEST_F(Start, DetachedHypervisorIsRestartedAndStopped) {
  ChildProcess start({binPath("QZHypervisor"), "start", settings, "-detach", "-p", pidFile});
  ASSERT_EQ(start.Wait(), 0);
  EXPECT_TRUE(IsListening());
  const int first = RecordedPid();
  EXPECT_EQ(contentsOf(pidFile), std::to_string(first));
  for (const int descriptor : {0, 1, 2}) {
    EXPECT_EQ(std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", first, descriptor)), "/dev/null");
  }

  ASSERT_EQ(runCommand({"restart", port.Text()}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(first); }));
  EXPECT_TRUE(isProcessAlive(RecordedPid()));
  EXPECT_EQ(runCommand({"settings", "@127.0.0.1:" + port.Text()}).output, contentsOf(settings) + "\n");
  StopAndExpectNoTrace();
  EXPECT_EQ(runCommand({"stop", port.Text(), "-waitProcesses"}).exitCode, 0);
}

TEST_F(Start, DetachedStartKeepsEveryOptionAndEndsAsTheForegroundWould) {
  const std::string broken = folder.Write("broken.json", "{");
  const struct {
    Arguments arguments;
    int exitCode;
    std::string output;
  } cases[] = {
      {{"start", settings, "-maxTries", "5", "-port", "7000", "-deployCanary", "2", "-p", pidFile, "-detach"},
       0,
       ""},
      {{"start", broken, "-detach"}, 15, "Parse error"},
      {{"start", port.Text(), "-listenOnWebSocket", port.Text(), "-detach"},
       16,
       "ERROR: Same Socket and WebSocket port"},
  };
  // The exit codes and messages of a start in the foreground.
  for (const auto& [arguments, exitCode, output] : cases) {
    const Outcome outcome = runCommand(arguments);
    EXPECT_EQ(outcome.exitCode, exitCode) << joinCommandLine(arguments);
    EXPECT_THAT(outcome.output, HasSubstr(output)) << joinCommandLine(arguments);
  }
  EXPECT_TRUE(IsListening());
  StopAndExpectNoTrace();
}

TEST_F(Start, TakenPortFailsAtOnceUnlessItIsToBeWaitedFor) {
  auto holder = std::make_optional<HypervisorProcess>(HypervisorOptions{.port = port.Number()});
  for (const Arguments& arguments : {Arguments{"start", settings, "-detach"}, Arguments{"start", settings}}) {
    const Outcome refused = runCommand(arguments);
    EXPECT_EQ(refused.exitCode, 19);
    EXPECT_THAT(refused.output, HasSubstr("can't listen on these socket ports: [" + port.Text() + "]"));
  }

  ChildProcess patient({binPath("QZHypervisor"), "start", settings, "-retry", "-p", pidFile});
  ASSERT_TRUE(patient.WaitForOutput("can't listen"));
  holder.reset();
  ASSERT_TRUE(patient.WaitForOutput("Listening on socket port '" + port.Text() + "'"));
  StopAndExpectNoTrace();
  EXPECT_EQ(patient.Wait(), 0);
}

TEST_F(Start, RestartSparesAStrangerThatThePidFileNames) {
  ChildProcess stranger({"sleep", "100"});
  folder.Write("a folder/pid", std::to_string(stranger.Pid()));
  folder.Write("output", "earlier");
  ASSERT_EQ(runCommand({"restart", settings, "-detach", "-p", pidFile, "-o", outputFile}).exitCode, 0);
  EXPECT_TRUE(isProcessAlive(stranger.Pid()));
  EXPECT_NE(RecordedPid(), stranger.Pid());

  EXPECT_THAT(contentsOf(outputFile),
              testing::StartsWith("Build revision 428251126\nUsing HypervisorSettings file '" + settings));
  EXPECT_EQ(run({"sh", "-c", "cat \"$0\"_*-*-*T*", outputFile}).output, "earlier");
  StopAndExpectNoTrace();
}

TEST_F(Start, RestartKillsAHypervisorThatItsStopDoesNotReach) {
  HypervisorProcess elsewhere({.arguments = {"-p", pidFile}});
  ASSERT_EQ(runCommand({"restart", settings, "-detach", "-p", pidFile, "-o", outputFile}).exitCode, 0);
  EXPECT_EQ(elsewhere.Process().Wait(), 128 + SIGKILL);

  const int second = RecordedPid();
  ASSERT_EQ(runCommand({"restart", settings, "-detach", "-p", pidFile, "-o", outputFile}).exitCode, 0);
  EXPECT_FALSE(isProcessAlive(second));
  StopAndExpectNoTrace();
}

TEST_F(Start, HypervisorEndsWithTheParentThatItWatches) {
  ChildProcess parent({"sleep", "100"});
  ChildProcess start(
      {binPath("QZHypervisor"), "start", settings, "-parentPid", std::to_string(parent.Pid()), "-p", pidFile},
      {{"MKQTE_PID", "1"}});
  ASSERT_EQ(start.Wait(), 0);
  const int pid = RecordedPid();
  EXPECT_TRUE(IsListening());
  parent.Signal();
  EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(pid); }));
}

TEST_F(Start, MaintainedProcessOutlivesItsHypervisor) {
  HypervisorProcess hypervisor({.port = port.Number(), .arguments = {"-p", pidFile}});
  EXPECT_EQ(hypervisor.Command("stop", {"-maintainProcess", "-waitProcesses"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return !IsListening(); }));
  EXPECT_EQ(hypervisor.Process().Wait(std::chrono::milliseconds(200)), ChildProcess::kStillRunning);
  hypervisor.Process().Signal();
  hypervisor.Process().Wait();
}

TEST_F(Start, ShellFileNamesThePortsThatWereOpened) {
  HypervisorProcess hypervisor({.webSocket = true, .variables = {{"YRL_QTE_TMP", folder.Path()}}});
  EXPECT_EQ(hypervisor.Command("listenOnWebSocket").output,
            fmt::format("Listening on websocket port '{}'\n", hypervisor.WebSocketPort()));
  EXPECT_EQ(folder.Read("qz.sh"),
            fmt::format("export QZ_HYPERVISOR_PORT={0}\nexport QZ_HYPERVISOR_WEBPORT={1}\n"
                        "trap \"QZHypervisor stop {0} -waitProcesses || exit 1\" EXIT",
                        hypervisor.Port(), hypervisor.WebSocketPort()));
}

TEST_F(Start, LinkWithJoinsAGridThatARestartJoinsAgain) {
  const HypervisorProcess peer;
  const auto linkedWithPeer = [&] { return peer.Graph().ReadObjects("links").size() == 1; };
  ASSERT_EQ(
      runCommand({"start", settings, "-linkWith", peer.Address(), "-p", pidFile, "-o", outputFile}).exitCode,
      0);
  EXPECT_TRUE(waitUntil(linkedWithPeer));
  const int first = RecordedPid();

  ASSERT_EQ(runCommand({"restart", port.Text()}).exitCode, 0);
  EXPECT_NE(RecordedPid(), first);
  EXPECT_THAT(runCommand({"graph", port.Text()}).output, HasSubstr(R"("links":[{)"));
  StopAndExpectNoTrace();
}

TEST_F(Start, CanaryThatJoinsAGridFreezesTheOthers) {
  const HypervisorProcess peer;
  const auto isFrozen = [](const std::string& address) {
    return parseJson(askHypervisor(address, makeMessage("load?")).text).ReadBoolean("freeze");
  };
  ASSERT_EQ(runCommand({"start", settings, "-linkWith", peer.Address(), "-deployCanary", "7", "-p", pidFile,
                        "-o", outputFile})
                .exitCode,
            0);
  EXPECT_TRUE(waitUntil([&] { return isFrozen(peer.Address()); }));
  EXPECT_FALSE(isFrozen(localAddress(port.Number())));
  StopAndExpectNoTrace();
}

}  // namespace
}  // namespace QZ
