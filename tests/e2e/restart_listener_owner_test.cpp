// "restart socketPort" runs the command line that the listener of that port answers, so it believes only a
// listener of this user: any other local user can listen there while our hypervisor is down.

#include <gmock/gmock.h>
#include <unistd.h>

#include "hypervisor/client/requests.h"
#include "support/hypervisor_process.h"
#include "support/locations.h"
#include "system/processes.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::HasSubstr;

constexpr int kNobody = 65534;

int readPort(ChildProcess& process) {
  const std::string announcement = "Listening on socket port '";
  while (const auto line = process.ReadLine()) {
    if (line->starts_with(announcement)) return std::stoi(line->substr(announcement.size()));
  }
  return 0;
}

TEST(RestartListenerOwner, RelaunchesTheHypervisorOfThisUser) {
  const TempDir folder;
  const ReservedPort port;
  const std::string pidFile = folder.Path("pid");
  const std::string settings = folder.Write(
      "s.json", settingsOf(R"("network":{"onlyLocalConnection":true,"socketPort":)" + port.Text() + "}"));
  ASSERT_EQ(runCommand({"start", settings, "-detach", "-p", pidFile}).exitCode, 0);
  const int first = std::stoi(contentsOf(pidFile));

  EXPECT_EQ(runCommand({"restart", port.Text()}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(first); }));
  EXPECT_TRUE(waitUntil([&] { return isListening(localAddress(port.Number())); }));
  EXPECT_EQ(runCommand({"stop", port.Text(), "-waitProcesses"}).exitCode, 0);
}

TEST(RestartListenerOwner, RunsNothingThatAnotherUsersListenerAnswers) {
  if (getuid() != 0) GTEST_SKIP() << "only root can listen as another user";
  // A hypervisor of this very program, which answers its own command line, as a stranger's program would.
  ChildProcess stranger({"setpriv", "--reuid=" + std::to_string(kNobody),
                         "--regid=" + std::to_string(kNobody), "--clear-groups", binPath("QZHypervisor"),
                         "start", "0", "-privateIP", "127.0.0.1"});
  const int port = readPort(stranger);
  ASSERT_NE(port, 0) << stranger.Output();

  ChildProcess restart({binPath("QZHypervisor"), "restart", std::to_string(port)});
  EXPECT_EQ(restart.Wait(), 1);
  EXPECT_THAT(restart.Output(), HasSubstr("belongs to user " + std::to_string(kNobody)));
  EXPECT_EQ(stranger.Wait(std::chrono::milliseconds(0)), ChildProcess::kStillRunning);
}

}  // namespace
}  // namespace QZ
