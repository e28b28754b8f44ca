// The signals that ask a program to end stop a hypervisor in the foreground in good order.

#include <gmock/gmock.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <stdexcept>

#include "support/hypervisor_process.h"
#include "support/locations.h"
#include "support/temp_dir.h"
#include "system/processes.h"

namespace QZ {
namespace {

using namespace Testing;

/// A hypervisor in the foreground with a pid file, which has served a client, started behind `wrapper`.
struct ForegroundHypervisor {
  explicit ForegroundHypervisor(Arguments command = {}) {
    for (const std::string& word :
         {binPath("QZHypervisor"), std::string("start"), settings, std::string("-p"), pidFile})
      command.push_back(word);
    process.emplace(command);
    const std::string announcement = "Listening on socket port '";
    std::optional<std::string> line;
    while ((line = process->ReadLine()) && !line->starts_with(announcement)) {
    }
    if (!line) throw std::runtime_error("The hypervisor did not start:\n" + process->Output());
    port = std::stoi(line->substr(announcement.size()));
  }

  const TempDir folder;
  const std::string pidFile = folder.Path("pid");
  const std::string settings = folder.Write("s.json", settingsOf(provisioningOf({echoPool()})));
  std::optional<ChildProcess> process;
  int port = 0;
};

TEST(StopSignals, StopAsThePlainStopDoesAndRemoveThePidFile) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    ForegroundHypervisor started;
    ChildProcess& hypervisor = *started.process;
    const std::string& pidFile = started.pidFile;
    ASSERT_EQ(run({"echo_client", "hi"}, {{"QZ_HYPERVISOR_PORT", std::to_string(started.port)}}).output,
              "hi\n");
    ASSERT_TRUE(std::filesystem::exists(pidFile));

    hypervisor.Signal(signal);
    EXPECT_EQ(hypervisor.Wait(), 0) << hypervisor.Output();
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    EXPECT_THAT(hypervisor.Output(), testing::Not(testing::HasSubstr("ERROR")));
  }
}

TEST(StopSignals, CtrlCStopsAsThePlainStopDoesThoughItReachesTheWholeGroup) {
  // A terminal sends it to its foreground process group, in which the test starts the hypervisor alone.
  const auto pressCtrlC = [](HypervisorProcess& hypervisor) {
    ASSERT_EQ(getpgid(hypervisor.Process().Pid()), hypervisor.Process().Pid());
    ASSERT_EQ(kill(-hypervisor.Process().Pid(), SIGINT), 0);
  };
  const auto stop = [](HypervisorProcess& hypervisor) { ASSERT_EQ(hypervisor.Command("stop").exitCode, 0); };
  for (const auto& [how, end] : {std::pair{"Ctrl-C", +pressCtrlC}, {"stop", +stop}}) {
    SCOPED_TRACE(how);
    const TempDir folder;
    const std::string pidFile = folder.Path("pid");
    HypervisorProcess hypervisor({.settings = provisioningOf({echoPool()}), .arguments = {"-p", pidFile}});
    ASSERT_EQ(run({"echo_client", "hi"}, hypervisor.ClientVariables()).output, "hi\n");
    const std::vector<JSON::JIStream> workers = hypervisor.NodesOf("echo");
    ASSERT_EQ(workers.size(), 1u);
    const int worker = workers.front().ReadInt32("pid");
    ASSERT_TRUE(isProcessAlive(worker));

    end(hypervisor);
    ChildProcess& process = hypervisor.Process();
    EXPECT_EQ(process.Wait(), 0);
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(worker); }));
    EXPECT_THAT(process.Output(), testing::Not(testing::HasSubstr("rc=130")));
    EXPECT_THAT(process.Output(), testing::Not(testing::HasSubstr("ERROR")));
  }
}

TEST(StopSignals, LeaveAHangUpThatTheStarterIgnoresIgnored) {
  ForegroundHypervisor started({"nohup"});
  // Its handlers are in place once it listens.
  const std::string status = contentsOf("/proc/" + std::to_string(started.process->Pid()) + "/status");
  const std::size_t ignored = status.find("SigIgn:");
  ASSERT_NE(ignored, std::string::npos);
  EXPECT_TRUE(std::stoull(status.substr(ignored + 7), nullptr, 16) & (1ULL << (SIGHUP - 1))) << status;
  started.process->Signal(SIGHUP);
  EXPECT_EQ(runCommand({"graph", std::to_string(started.port)}).exitCode, 0);
  started.process->Signal(SIGTERM);
  EXPECT_EQ(started.process->Wait(), 0);
  EXPECT_FALSE(std::filesystem::exists(started.pidFile));
}

}  // namespace
}  // namespace QZ
