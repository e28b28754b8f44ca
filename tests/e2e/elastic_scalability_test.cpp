// The elasticScalability command against real hypervisors, with the test program `VEVeduvavAriredazivo`
// standing in for the scaling program that the hypervisors launch.

#include <gmock/gmock.h>

#include <functional>
#include <optional>

#include "grid/grid_fixture.h"
#include "support/hypervisor_process.h"
#include "support/puppeteer.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr char kProgramPool[] = "jv_elasticscalabilityg";

std::string checkInternals(const HypervisorProcess& hypervisor, const std::string& check) {
  return RawPeer(hypervisor.Port()).Request(R"({"_":"checkInternals","check":")" + check + "\"}").at(0);
}

TEST(ElasticScalabilityCommand, StopsAndStartsTheProgramOfTheGroup) {
  HypervisorProcess hypervisor(
      inTestMode({.settings = R"("group":"g","elasticScalability":{"pool":"p","function":"f","version":4,
          "functionVersion":2,"ZRTInstallPath":"/opt/my tools","updateInSeconds":1})"}));
  Puppeteer program(Context(hypervisor.Port()));
  EXPECT_THAT(program.Take("started").ReadStdStrings("arguments"),
              ElementsAre("g", std::to_string(getpid()), "4", "p", "f", "2", "/opt/my tools",
                          hypervisor.SettingsPath()));
  program.Take("load!");

  const struct {
    Arguments arguments;
    std::string printed;
    /// What the program must have been told; null when the answer is all there is to see.
    std::function<bool()> told;
  } steps[] = {
      {{"-status"},
       R"({"count":1,"responsive":true,"status":"running"})",
       [&] { return program.Count("status?") == 1; }},
      {{"-stop"},
       R"({"status":"stopped"})",
       [&] { return program.Ended() == 1 && hypervisor.NodesOf(kProgramPool).empty(); }},
      {{"-status"}, R"({"count":1,"status":"stopped"})", nullptr},
      {{"-stop"},
       R"({"message":"Can't stop. ElasticScalability is not running","status":"stopped"})",
       nullptr},
      {{"-start"},
       R"({"status":"running"})",
       [&] {
         program.Take("started");
         return program.Take("load!").ReadRawObject("rollingUpgradeIsRunning") == "false";
       }},
  };
  for (const auto& [arguments, printed, told] : steps) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    const Outcome outcome = hypervisor.Command("elasticScalability", arguments);
    EXPECT_EQ(outcome.exitCode, 0);
    EXPECT_EQ(outcome.output, printed + "\n");
    if (told) {
      EXPECT_TRUE(waitUntil(told));
    }
  }
  // Nothing but the start brought the program back.
  EXPECT_EQ(program.Count("started"), 2U);
}

TEST(ElasticScalabilityCommand, RollingUpgradeReplacesTheOutdatedMachines) {
  const auto machine = [](const std::string& group, const std::string& version, const std::string& id) {
    return inTestMode({.settings = R"("group":")" + group + R"(","deploymentInfos":{"podDefVersion":")" +
                                   version + R"(","vmInstanceID":")" + id + "\"}"});
  };
  HypervisorProcess driver(
      inTestMode({.settings = R"("group":"control","deploymentInfos":{"podDefVersion":"v2"},
      "elasticScalabilityFrom0":{"version":4,"updateInSeconds":1,"groups":[{"group":"g","pools":["render"]}]})"}));
  std::optional<HypervisorProcess> outdated(std::in_place, machine("g", "v1", "vm1"));
  HypervisorProcess current(machine("g", "v2", "vm2"));
  link(driver, {&*outdated, &current});
  ASSERT_TRUE(waitForGridOf(driver, 3) && waitForGridOf(current, 3));
  Puppeteer program(Context(driver.Port()));
  EXPECT_THAT(program.Take("started").ReadStdStrings("arguments"),
              ElementsAre("_from0", std::to_string(getpid()), "4", "-startFrom0", driver.SettingsPath()));

  // Any hypervisor of the grid takes the command; the one beside the program acts.
  const Outcome outcome = current.Command("elasticScalability", {"-rollingUpgrade", "v2"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_THAT(outcome.output, IsEmpty());

  const JSON::JIStream scaleOut = program.Take("rollingUpgrade");
  EXPECT_EQ(scaleOut.ReadStdString("group"), "g");
  EXPECT_EQ(scaleOut.ReadInt32("scaleout"), 1);
  EXPECT_TRUE(waitUntil([&] { return checkInternals(*outdated, "CHECK_HypervisorIsFrozen") == "OK"; }));
  EXPECT_TRUE(waitUntil([&] { return checkInternals(current, "CHECK_RUNotRunning") == "Error"; }));

  const JSON::JIStream scaleIn = program.Take("rollingUpgrade");
  EXPECT_EQ(scaleIn.ReadStdString("group"), "g");
  EXPECT_THAT(scaleIn.ReadStdStrings("scalein"), ElementsAre("vm1"));
  EXPECT_THAT(scaleIn.ReadUint32s("ports"), ElementsAre(outdated->Port()));
  // The program does as it is told: the machine goes, and the upgrade ends.
  outdated.reset();
  for (const HypervisorProcess* hypervisor : {&driver, &current}) {
    EXPECT_TRUE(waitUntil([&] { return checkInternals(*hypervisor, "CHECK_RUNotRunning") == "OK"; }));
  }
  EXPECT_EQ(program.Count("rollingUpgrade"), 2U);
  // It was told to freeze before it heard of the end, and kept serving as it runs the new version.
  EXPECT_EQ(checkInternals(current, "CHECK_HypervisorIsNotFrozen"), "OK");
}

}  // namespace
}  // namespace QZ::Testing
