// The commands that look at a real hypervisor or hand it something to keep.

#include <gmock/gmock.h>

#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/raw_peer.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::Not;

constexpr char kAuthentication[] = R"("authentication":{"keywardURL":"http://127.0.0.1:1"})";

TEST(Commands, UsageCountsTheSelectionsOfAPool) {
  HypervisorProcess hypervisor({.settings = provisioningOf({echoPool(R"("usage":true)")})});
  ASSERT_EQ(run({"echo_client", "hi"}, hypervisor.ClientVariables()).exitCode, 0);
  const Outcome usage = hypervisor.Command("usage");
  EXPECT_EQ(usage.exitCode, 0);
  const JSON::JIStream noTenant = parseJson(usage.output).ReadObject("cumulativeUsage").ReadObject("");
  EXPECT_EQ(noTenant.ReadObject("echo").ReadInt32("selects"), 1) << usage.output;
}

TEST(Commands, TransmitGivesAWebPortItsUrl) {
  HypervisorProcess hypervisor;
  RawPeer worker(hypervisor.Port());
  worker.Declare("w", members(R"({"listen":[{"type":3,"port":9000,"onlyLocal":true}]})"));
  EXPECT_EQ(hypervisor.Command("transmit", {"ws://proxy/a", "9000"}).exitCode, 0);
  EXPECT_EQ(hypervisor.NodesOf("w").at(0).ReadStdString("url"), "ws://proxy/a");
}

TEST(Commands, SecretReachesTheCredentialsNodeAndNoOutput) {
  HypervisorProcess hypervisor({.settings = kAuthentication});
  const Outcome sent = hypervisor.Command("secret", {"service", "hush"});
  EXPECT_EQ(sent.exitCode, 0);
  RawPeer credentials(hypervisor.Port());
  credentials.Declare("qz.local.credentials");
  EXPECT_EQ(credentials.Ask(R"({"_":"secret?"})").ReadStdString("key"), "hush");
  EXPECT_THAT(sent.output + hypervisor.Command("graph").output + hypervisor.Command("settings").output +
                  hypervisor.Process().Output(),
              Not(HasSubstr("hush")));
}

TEST(Commands, MonitoringUsersComeAndGo) {
  HypervisorProcess hypervisor({.settings = kAuthentication});
  EXPECT_EQ(hypervisor.Command("addMonitoringUsers", {"ann", "b*", "cy"}).exitCode, 0);
  EXPECT_EQ(hypervisor.Command("removeMonitoringUsers", {"cy", "ann"}).exitCode, 0);
  EXPECT_THAT(hypervisor.Graph().ReadStdStrings("monitoringUsers"), ElementsAre("b*"));
}

}  // namespace
}  // namespace QZ
