#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <map>

#include <qz/core/environment.h>

#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "monitoring_fixtures.h"
#include "support/environment.h"
#include "support/puppeteer.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;

constexpr char kScaling[] = R"({"group":"g","elasticScalability":{"pool":"p","function":"f","version":4,
    "functionVersion":2,"ZRTInstallPath":"/opt/my tools"}})";
constexpr char kFrom0[] = R"({"group":"control","deploymentInfos":{"podDefVersion":"v2"},
    "elasticScalabilityFrom0":{"version":4,"groups":[{"group":"g","pools":["render"]},{"group":"h","pools":["mail"]}],
    "rollingUpgrade":{"vmToProcessInParallel":2}}})";

void hurry(HypervisorSettingsImpl& settings) {
  settings.elasticScalability.updateInSeconds = settings.elasticScalabilityFrom0.updateInSeconds = 0.02;
}

/// For a hypervisor that is not to start the program before the test is over.
void linger(HypervisorSettingsImpl& settings) {
  settings.elasticScalability.updateInSeconds = settings.elasticScalabilityFrom0.updateInSeconds = 3600;
}

JSON::JIStream command(const TestHypervisor& hypervisor, const std::string& action) {
  return hypervisor.Ask(R"({"_":"elasticScalability","action":")" + action + "\"}");
}

JSON::JIStream scalabilityOf(const TestHypervisor& hypervisor) {
  return hypervisor.Ask(R"({"_":"graph","scalability":true})");
}

bool reachesState(const TestHypervisor& hypervisor, const std::string& state) {
  return waitUntil([&] { return scalabilityOf(hypervisor).ReadStdString("scalabilityStatus") == state; });
}

TEST(ElasticScaling, ProgramIsLaunchedFedAndRelaunched) {
  const TempDir folder;
  const std::string path =
      folder.Write("my settings.json", members(kScaling).Add("hypervisorSettingsVersion", 2).ToString());
  TestHypervisor hypervisor("{}", [&](HypervisorSettingsImpl& settings) {
    settings.LoadFromFile(path, nullptr);
    hurry(settings);
  });
  Puppeteer program(hypervisor.GetContext());

  const JSON::JIStream started = program.Take("started");
  EXPECT_EQ(started.ReadStdString("pool"), "jv_elasticscalabilityg");
  EXPECT_THAT(started.ReadStdStrings("arguments"),
              ElementsAre("g", "-1", "4", "p", "f", "2", "/opt/my tools", path));
  for (int period = 0; period < 3; ++period) {
    EXPECT_EQ(program.Take("load!").ReadRawObject("rollingUpgradeIsRunning"), "false");
  }
  const Outcome status = runCommand({"elasticScalability", std::to_string(hypervisor.Port()), "-status"});
  EXPECT_THAT(status.output, HasSubstr(R"({"count":1,"responsive":true,"status":"running"})"));

  kill(hypervisor.NodesOf("jv_elasticscalabilityg").at(0).ReadInt32("pid"), SIGKILL);
  program.Take("started");
}

TEST(ElasticScaling, CommandsGivenElsewhereInTheGroupTakeEffect) {
  TestHypervisor host(kScaling, hurry), other(kScaling, linger);
  Puppeteer program(host.GetContext());
  program.Take("started");
  joinGridOf(host, other);
  ASSERT_TRUE(other.WaitForNodes("jv_elasticscalabilityg", 1));
  EXPECT_EQ(command(other, "-status").ReadStdString("message"),
            "ElasticScalability process is not running here");

  EXPECT_EQ(command(other, "-start").ReadStdString("status"), "running");
  EXPECT_EQ(command(other, "-stop").ReadStdString("status"), "stopped");
  EXPECT_EQ(JSON::JOStream(command(host, "-status")).ToString(), R"({"count":2,"status":"stopped"})");
  ASSERT_TRUE(host.WaitForNodes("jv_elasticscalabilityg", 0) &&
              other.WaitForNodes("jv_elasticscalabilityg", 0));
  EXPECT_EQ(command(host, "-stop").ReadStdString("message"), "Can't stop. ElasticScalability is not running");

  // A newcomer learns of the last command as it links.
  {
    TestHypervisor newcomer(kScaling, linger);
    joinGridOf(host, newcomer);
    EXPECT_TRUE(reachesState(newcomer, "stopped"));
  }

  EXPECT_EQ(command(other, "-start").ReadStdString("status"), "running");
  EXPECT_TRUE(reachesState(host, "running"));
  program.Take("started");
  EXPECT_EQ(host.Errors().Count("received") + other.Errors().Count("received"), 0U);
}

TEST(ElasticScaling, RestartDoesNotWaitForThePeriodAndOlderCommandsLose) {
  TestHypervisor hypervisor(kScaling, linger);
  Puppeteer program(hypervisor.GetContext());
  EXPECT_EQ(command(hypervisor, "-status").ReadStdString("message"),
            "ElasticScalability process is not connected to its Hypervisor");
  command(hypervisor, "-stop");
  hypervisor.Ask(R"({"_":"dispatch_elasticScalability","action":"-start","dorurOp":{"time":10,"action":0}})");
  EXPECT_EQ(command(hypervisor, "-status").ReadStdString("status"), "stopped");
  command(hypervisor, "-start");
  program.Take("started");
}

TEST(ElasticScaling, RequestsAndErrorsOfTheProgramAreKeptForOperators) {
  TestHypervisor hypervisor(kScaling, hurry);
  Puppeteer program(hypervisor.GetContext());
  program.Take("started");
  const auto newest = [&] { return scalabilityOf(hypervisor).ReadObjects("scalability").at(0); };

  program.Say("nonsense");
  program.Say(R"({"_":"infoScalability"})");
  for (int diff = 1; diff <= 101; ++diff)
    program.Say(fmt::format(R"({{"_":"requestScalability","diff":{}}})", diff));
  program.Say(R"({"_":"infoScalability","responseTime":5.5})");
  program.Say(R"({"_":"freezeHypervisor","vmInstanceId":"unknown"})");
  EXPECT_EQ(program.Take("stopAnswer").ReadRawObject("okToStop"), "false");
  const std::vector<JSON::JIStream> history = scalabilityOf(hypervisor).ReadObjects("scalability");
  ASSERT_EQ(history.size(), 100U);
  EXPECT_EQ(history.back().ReadInt32("diff"), 2);
  EXPECT_FALSE(history.back().Exist("result"));
  EXPECT_EQ(newest().ReadStdString("result"), "Succeeded at ");
  EXPECT_EQ(newest().ReadDouble("responseTime"), 5.5);

  const struct {
    const char* error;
    const char* type;
    bool expBackoff;
  } cases[] = {{"Terminate VEVeduvavAriredazivo", "VKT function unresponsive", false},
               {"Too many failed attempts", "Service controller", true},
               {"Java return code is 3", "Service controller", false},
               {"something else", "VKT function", false}};
  for (const auto& [error, type, expBackoff] : cases) {
    program.Say(
        members(R"({"_":"publishError","fromVEVeduvavAriredazivo":true})").Add("message", error).ToString());
    ASSERT_TRUE(hypervisor.Errors().WaitFor(error));
    const JSON::JIStream status = command(hypervisor, "-status");
    EXPECT_EQ(status.ReadStdString("type"), type);
    EXPECT_EQ(status.ReadBoolean("expBackoff"), expBackoff) << error;
    EXPECT_EQ(status.ReadObjects("errors").size(), 1U);
  }
  EXPECT_FALSE(command(hypervisor, "-status").Exist("type"));
  EXPECT_EQ(newest().ReadStdString("result"), "Failed at ");
  EXPECT_EQ(newest().ReadStdString("message"), "Java return code is 3");
}

TEST(ElasticScaling, ClientNodeBelievesNoWebPage) {
  TestHypervisor hypervisor(kScaling, linger);
  const Context web("127.0.0.1:" + std::to_string(hypervisor.WebSocketPort()), /*secure=*/false);
  for (const Context* context : {&web, &hypervisor.GetContext()}) {
    InsiderNode sender(*context);
    const NodeId client = sender.Select("qz.clientelasticscalability");
    sender.SendTextAndWait(client, R"({"_":"requestScalability"})");
    ASSERT_EQ(client.GetStatus(), Status::kConnected);
    EXPECT_EQ(scalabilityOf(hypervisor).ReadObjects("scalability").size(), context == &web ? 0U : 1U);
  }
}

TEST(ElasticScaling, OnlyMachineZeroOfANumberedDeploymentRunsTheProgram) {
  const auto machine = [](int number) {
    return [number](HypervisorSettingsImpl& settings) {
      hurry(settings);
      settings.elasticScalability.version = 3;
      settings.vmInstanceNumber = number;
    };
  };
  TestHypervisor second(kScaling, machine(1)), first(kScaling, machine(0));
  Puppeteer program(first.GetContext());
  EXPECT_EQ(program.Take("started").ReadStdStrings("arguments").at(0), "g_VM0");
  program.Take("load!");
  EXPECT_EQ(checkInternals(second, "CHECK_NumProcesses"), "0");
}

TEST(ElasticScaling, FailingProgramLeavesTheHypervisorServing) {
  const TempDir folder;
  folder.WriteScript("VEVeduvavAriredazivo", "exit 3");
  const ScopedEnv path("PATH", folder.Path() + ":" + getEnvAsString("PATH"));
  TestHypervisor hypervisor(kScaling, hurry);
  ASSERT_TRUE(waitUntil([&] { return hypervisor.Errors().Count("VEVeduvavAriredazivo") >= 2; }));
  EXPECT_EQ(command(hypervisor, "-status").ReadStdString("status"), "error");
  EXPECT_EQ(hypervisor.Ask(R"({"_":"elasticScalabilityFrom0","action":"-status"})").ReadStdString("message"),
            "ElasticScalabilityFrom0 is not defined into Hypervisor settings");
}

TEST(ScalingFromZero, RequestForAPoolWithoutMachinesReachesTheProgram) {
  TestHypervisor host(kFrom0, hurry), other(kFrom0, linger);
  Puppeteer program(host.GetContext());
  const std::vector<std::string> arguments = program.Take("started").ReadStdStrings("arguments");
  EXPECT_THAT(arguments, ElementsAre("_from0", "-1", "4", "-startFrom0", testing::_));
  joinGridOf(host, other);
  ASSERT_TRUE(other.WaitForNodes("jv_elasticscalability_from0", 1));

  RawPeer requester = other.Connect();
  requester.Declare("requester");
  requester.SendSelection("of no group");
  requester.SendSelection("mail");
  EXPECT_EQ(program.Take("load!").ReadStdString("group"), "h");
  EXPECT_EQ(host.Ask(R"({"_":"elasticScalabilityFrom0","action":"-status"})").ReadStdString("status"),
            "running");
}

class RollingUpgradeTest : public testing::Test {
 protected:
  RollingUpgradeTest() { program_.Take("started"); }

  TestHypervisor& AddMachine(const std::string& group, const std::string& version) {
    const std::string id = "vm" + std::to_string(++machineCount_);
    const std::string settings =
        fmt::format(R"({{"group":"{}","deploymentInfos":{{"podDefVersion":"{}","vmInstanceID":"{}"}}}})",
                    group, version, id);
    TestHypervisor& machine = machines_.try_emplace(id, settings).first->second;
    joinGridOf(driver_, machine);
    return machine;
  }

  void Upgrade(const TestHypervisor& asked, const std::string& version) {
    EXPECT_EQ(
        runCommand({"elasticScalability", std::to_string(asked.Port()), "-rollingUpgrade", version}).exitCode,
        0);
  }

  /// Describes the program's next order, and stops the machines that it names.
  std::string Obey() {
    const JSON::JIStream order = program_.Take("rollingUpgrade");
    const std::string group = order.ReadStdString("group");
    if (order.Exist("scaleout")) return fmt::format("{} +{}", group, order.ReadInt32("scaleout"));

    const std::vector<std::string> ids = order.ReadStdStrings("scalein");
    for (size_t i = 0; i < ids.size(); ++i) {
      EXPECT_EQ(order.ReadUint32s("ports").at(i), machines_.at(ids[i]).Port());
      EXPECT_EQ(checkInternals(machines_.at(ids[i]), "CHECK_HypervisorIsFrozen"), "OK");
      machines_.erase(ids[i]);
    }
    return fmt::format("{} -{}", group, ids.size());
  }

  static bool Ends(const TestHypervisor& hypervisor) {
    return waitUntil([&] { return checkInternals(hypervisor, "CHECK_RUNotRunning") == "OK"; });
  }

  const ScopedEnv testRunner_{"MKQTE_PID", std::to_string(getPid())};
  TestHypervisor driver_{kFrom0, hurry};
  Puppeteer program_{driver_.GetContext()};
  std::map<std::string, TestHypervisor> machines_;
  int machineCount_ = 0;
};

TEST_F(RollingUpgradeTest, ReplacesMachinesBatchByBatchAndCanRunAgain) {
  for (int i = 0; i < 3; ++i) AddMachine("g", "v1");
  const TestHypervisor& current = AddMachine("g", "v2");

  Upgrade(current, "v2");
  EXPECT_EQ(Obey(), "g +2");
  EXPECT_TRUE(waitUntil([&] { return checkInternals(current, "CHECK_RUNotRunning") == "Error"; }));
  Upgrade(driver_, "ignored while an upgrade runs");
  EXPECT_EQ(Obey(), "g -2");
  EXPECT_EQ(Obey(), "g +1");
  EXPECT_EQ(Obey(), "g -1");
  EXPECT_TRUE(Ends(driver_) && Ends(current));
  EXPECT_EQ(checkInternals(current, "CHECK_HypervisorIsNotFrozen"), "OK");

  Upgrade(driver_, "v3");
  EXPECT_EQ(Obey(), "g +1");
  EXPECT_EQ(Obey(), "g -1");
  EXPECT_TRUE(Ends(driver_));
  EXPECT_EQ(program_.Count("rollingUpgrade"), 6U);
}

TEST_F(RollingUpgradeTest, GroupsShareOneBatch) {
  for (const char* group : {"g", "h", "h"}) AddMachine(group, "v1");
  Upgrade(driver_, "v2");
  for (const char* order : {"g +1", "h +1", "g -1", "h -1", "h +1", "h -1"}) EXPECT_EQ(Obey(), order);
}

}  // namespace
}  // namespace QZ::Testing
