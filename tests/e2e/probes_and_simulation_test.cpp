#include <gtest/gtest.h>

#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/raw_peer.h"

namespace QZ::Testing {
namespace {

JSON::JIStream loadOf(const HypervisorProcess& hypervisor) {
  return parseJson(hypervisor.Ask(R"({"_":"load?"})"));
}

TEST(Probes, ValuesReachTheLoadAndBrokenProbesAreReported) {
  HypervisorProcess hypervisor({.settings = R"("probes":[
      {"name":"calls","library":"sample_probes","function":"countCalls"},
      {"name":"gone","library":"sample_probes","function":"missing"},
      {"name":"nowhere","library":"no_such_library","function":"countCalls"},
      {"name":"silent","library":"sample_probes","function":"abstain"},
      {"name":"text","library":"sample_probes","function":"quote"}])"});

  JSON::JIStream probes;
  ASSERT_TRUE(
      waitUntil([&] { return (probes = loadOf(hypervisor).ReadObject("probes")).ReadInt32("calls") >= 2; }));
  EXPECT_LT(probes.ReadInt32("calls"), 1000);
  EXPECT_EQ(probes.ReadStdString("text"), R"(say "hi")");
  EXPECT_EQ(probes.GetPropertiesCount(), 2U);
  EXPECT_TRUE(hypervisor.WaitForOutput("can't find missing in sample_probes"));
  EXPECT_TRUE(hypervisor.WaitForOutput("can't load no_such_library"));
}

TEST(Probes, CommandFailsWithoutHypervisor) {
  const ReservedPort nobody;
  EXPECT_EQ(runCommand({"probes", nobody.Text()}).exitCode, 1);
}

TEST(Simulation, LinkedHypervisorTakesItsLoadFromTheControllersServer) {
  const Variables shortPeriods{{"MKQTE_PID", std::to_string(getpid())}};
  const HypervisorProcess simulated({.settings = R"("simulation":{"simulMode":1,"totalMemoryInMB":4000})",
                                     .webSocket = true,
                                     .variables = shortPeriods});
  // Nothing has answered yet, and no figure may come of a division by the unknown total.
  const std::string before = simulated.Ask(R"({"_":"load?"})");
  EXPECT_EQ(before.find("null"), std::string::npos) << before;
  EXPECT_EQ(parseJson(before).ReadRawObject("totalMemory"), "0");

  const HypervisorProcess controller(
      {.settings = R"("simulation":{"simulMode":2})", .variables = shortPeriods});
  ASSERT_EQ(simulated.Command("link", {controller.Address()}).exitCode, 0);
  JSON::JIStream load;
  ASSERT_TRUE(waitUntil([&] { return (load = loadOf(simulated)).ReadInt32("totalMemory") == 4000; }));
  EXPECT_EQ(load.ReadInt32("availableMemory"), 3000);
  EXPECT_DOUBLE_EQ(load.ReadDouble("cpuLoad"), 0.375);
  EXPECT_NE(loadOf(controller).ReadInt32("totalMemory"), 8192);

  RawPeer page(simulated.WebSocketPort(), RawPeer::Link::kWebSocket);
  const std::vector<std::string> documents = page.Request(R"({"_":"graph","ram":true})");
  ASSERT_EQ(documents.size(), 2U);
  EXPECT_TRUE(parseJson(documents[0]).ReadBoolean("simulController"));
  EXPECT_EQ(parseJson(documents[1]).ReadInt32("currentMemory"), 1000);
}

}  // namespace
}  // namespace QZ::Testing
