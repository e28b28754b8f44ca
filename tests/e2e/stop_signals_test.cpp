// The signals that ask a program to end stop a hypervisor in the foreground in good order.

#include <gmock/gmock.h>

#include <csignal>
#include <filesystem>

#include "support/hypervisor_process.h"
#include "support/locations.h"
#include "system/processes.h"

namespace QZ {
namespace {

using namespace Testing;

TEST(StopSignals, StopAsThePlainStopDoesAndRemoveThePidFile) {
  for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(signal));
    const TempDir folder;
    const std::string pidFile = folder.Path("pid");
    const std::string settings = folder.Write("s.json", settingsOf(provisioningOf({echoPool()})));
    ChildProcess hypervisor({binPath("QZHypervisor"), "start", settings, "-p", pidFile});
    const std::string announcement = "Listening on socket port '";
    std::optional<std::string> line;
    while ((line = hypervisor.ReadLine()) && !line->starts_with(announcement)) {
    }
    ASSERT_TRUE(line) << hypervisor.Output();
    const Variables client = {
        {"QZ_HYPERVISOR_PORT", std::to_string(std::stoi(line->substr(announcement.size())))}};
    ASSERT_EQ(run({"echo_client", "hi"}, client).output, "hi\n");
    ASSERT_TRUE(std::filesystem::exists(pidFile));

    hypervisor.Signal(signal);
    EXPECT_EQ(hypervisor.Wait(), 0) << hypervisor.Output();
    EXPECT_FALSE(std::filesystem::exists(pidFile));
    EXPECT_THAT(hypervisor.Output(), testing::Not(testing::HasSubstr("ERROR")));
  }
}

}  // namespace
}  // namespace QZ
