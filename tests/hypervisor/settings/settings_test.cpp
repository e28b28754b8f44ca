#include <gmock/gmock.h>

#include <qz/auth/authentication_settings.h>
#include <qz/node/context.h>

#include "auth/authentication_settings_impl.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "support/environment.h"
#include "support/json_text.h"
#include "support/temp_dir.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::EndsWith;
using testing::IsEmpty;
using testing::Key;

std::string version2(const std::string& members) {
  return R"({"hypervisorSettingsVersion":2,)" + members + "}";
}

std::string provisioning(const std::string& members) {
  return version2(R"("processProvisioning":{)" + members + "}");
}

std::string pools(const std::string& elements) {
  return provisioning(R"("strategy":"cloud","pools":[)" + elements + "]");
}

std::string pool(const std::string& name, const std::string& members = "") {
  return R"({"names":[")" + name + R"("],"launcher":{"executable":"e"})" + (members.empty() ? "" : ",") +
         members + "}";
}

class Settings : public testing::Test {
 protected:
  Settings() {
    context.RegisterErrors(
        [this](const StringView&, const StringView& message) { reports.push_back(message); });
  }

  bool Load(const std::string& text) {
    reports.clear();
    return handle.LoadFromFile(folder.Write("s.json", text), context);
  }

  bool AddAtRunTime(const std::string& elements, bool linked = false) {
    return settings.ReadProcessProvisioningPools(parseJson(R"({"pools":[)" + elements + "]}"),
                                                 context.GetImpl().get(), true, linked);
  }

  TempDir folder;
  Context context;
  std::vector<std::string> reports;
  HypervisorSettings handle;
  HypervisorSettingsImpl& settings = *handle.GetImpl();
};

TEST_F(Settings, ReadsEverySectionAndKeepsTheFileByteForByte) {
  const ScopedEnv variable("TOOLS", "/opt");
  const std::string file = R"({ "$schema": 1, "hypervisorSettingsVersion": 2, "group": "g", "usage": ["p*"],
    "authentication": {"keywardURL": "http://cas"},
    "deploymentInfos": {"vmInstanceID": "vm", "vmInstanceNumber": 3, "podDefVersion": "7", "other": "ignored"},
    "elasticScalability": {"pool": "p", "function": "f", "version": 4, "functionVersion": 5, "ZRTInstallPath": "/z", "updateInSeconds": 0.5},
    "elasticScalabilityFrom0": {"version": 6, "groups": [{"group": "b", "pools": ["x"]}, {"group": "a", "pools": ["y"]}],
                                "rollingUpgrade": {"vmToProcessInParallel": 2}, "updateInSeconds": 2},
    "gridLimits": {"maxNodesByTenant": 8, "maxNodesByTenantByUser": 1e12},
    "logger": {"level": "DEBUG", "directory": "/logs"},
    "network": {"onlyLocalConnection": true, "privateIP": "10.1.1.1", "sslForSocket": false, "socketPort": 4000.9,
                "webSocketRange": "10-19,30", "reverseProxyMapper": "%TOOLS%/map"},
    "probes": [{"name": "n", "function": "f", "library": "l"}],
    "processProvisioning": {"strategy": "on-premise", "cpuLimits": [20, 30, 50], "containerRegistry": "r/", "pools": [
      {"names": ["a", "b"], "launcher": {"executable": "e"}, "limitConnectionToFirstCASUser": true, "usage": true, "hardMemoryLimitInMBForPool": 64},
      {"names": ["d"], "distant": "ws://far"}, {"names": ["skipped"], "distant": ""}]},
    "simulation": {"simulMode": 2} } )";
  ASSERT_TRUE(Load(file));
  EXPECT_THAT(reports, IsEmpty());
  EXPECT_EQ(settings.GetDocument(), file);
  EXPECT_EQ(settings.GetSettingsFilePath(), folder.Path("s.json"));

  EXPECT_EQ(settings.privateIP, "10.1.1.1");
  EXPECT_EQ(settings.publicAddress, "127.0.0.1");
  EXPECT_FALSE(settings.sslForSocket);
  EXPECT_EQ(settings.socketPort, 4000);
  EXPECT_EQ(settings.webSocketPortCount, 11);
  EXPECT_EQ(settings.reverseProxyMapper, "/opt/map");
  EXPECT_EQ(settings.group + settings.vmInstanceId + settings.podDefVersion, "gvm7");
  EXPECT_EQ(settings.authentication->keywardURL, "http://cas");
  EXPECT_EQ(settings.maxNodesByTenant, 8);
  EXPECT_EQ(settings.maxNodesByTenantByUser, INT_MAX);
  EXPECT_EQ(settings.simulMode, 2);
  EXPECT_TRUE(settings.HasValidProbes());

  EXPECT_EQ(settings.elasticScalability.BuildArguments(), "4 p f 5 /z");
  EXPECT_EQ(settings.elasticScalability.updateInSeconds, 30);
  EXPECT_EQ(settings.elasticScalabilityFrom0.BuildArguments(), "6 -startFrom0");
  EXPECT_EQ(settings.elasticScalabilityFrom0.updateInSeconds, 2);
  EXPECT_EQ(settings.elasticScalabilityFrom0.vmToProcessInParallel, 2);
  EXPECT_THAT(settings.elasticScalabilityFrom0.groupNames, ElementsAre("b", "a"));
  EXPECT_EQ(settings.GetGroupOfPool("y"), "a");

  EXPECT_EQ(settings.logger->level, LogLevel::kDebug);
  EXPECT_THAT(settings.logger->files,
              ElementsAre(testing::Pair(
                  testing::MatchesRegex(R"(/logs/QZHypervisor_[0-9.]{10}-[0-9.]{8}_[0-9]+\.log)"),
                  testing::SizeIs(6))));

  EXPECT_THAT(settings.pools, ElementsAre(Key("a"), Key("b")));
  EXPECT_THAT(settings.distantPools, ElementsAre(testing::Pair("d", "ws://far")));
  EXPECT_TRUE(settings.pools["b"].limitConnectionToFirstTenant);
  EXPECT_EQ(settings.pools["b"].criterion.GetStrategy().GetType(), AutoScalingStrategy::Type::kOnPremise);
  EXPECT_EQ(settings.loadLevels.CategoryOf(0, 0, 0, false), 0u);
  EXPECT_EQ(settings.limitFlags, 3u);
  EXPECT_EQ(settings.cpuLimitSecond, 30u);
  EXPECT_EQ(settings.containerRegistry, "r/");
  EXPECT_TRUE(settings.usage.IsEnabled("b") && settings.usage.IsEnabled("p1"));
}

TEST_F(Settings, RefusesAWrongFileWithOneReport) {
  const std::string custom = R"("strategy":"custom",)";
  const std::pair<std::string, std::string> cases[] = {
      {"[1", "Parse error at line 1, column 1"},
      {version2(R"("socketPort":4000)"), "Invalid key for this version: socketPort"},
      {R"({"hypervisorSettingsVersion":1,"network":{}})", "Invalid key for this version: network"},
      {R"({"hypervisorSettingsVersion":-3})", "Invalid key for this version: hypervisorSettingsVersion"},
      {version2(R"("network":5)"), "Incorrect key type: network (an object is expected, not a number)"},
      {version2(R"("probes":[])"),
       "Incorrect key type: probes (an array of objects is expected, not an empty array)"},
      {version2(R"("foo":null)"), "Unknown key: foo"},
      {version2(R"("usage":[1])"), "Unknown key: usage"},
      {version2(R"("network":{"socketPort":"1"})"),
       "Incorrect key type: socketPort (a number is expected, not a string)"},
      {version2(R"("deploymentInfos":{"x":true})"), "Unknown key: x"},
      {version2(R"("elasticScalabilityFrom0":{"pool":"p"})"), "Unknown key: pool"},
      {version2(R"("authentication":{"timeoutInSeconds":"1"})"), "Unknown key: timeoutInSeconds"},
      {version2(R"("authentication":{})"),
       "must be set into the authentication section (it is one or the other)."},
      {version2(R"("probes":[{"name":"n"}])"), "The key function must be set and not empty"},
      {provisioning(""), "custom"},
      {provisioning(R"("hardMemoryLimitInMBForProvisioning":1,"hardMemoryLimitInPercentForProvisioning":1)"),
       "ForProvisioning are mutually exclusive"},
      {provisioning(R"("hardMemoryLimitInPercentForProvisioning":101)"), "must be in the range [0, 100]"},
      {provisioning(R"("cpuLimits":[50,50])"), "cpuLimits must have 3 values and the sum must be 100"},
      {provisioning(R"("cpuLimits":[2,48,50])"), "cpuLimits value must be between 5 and 95"},
      {provisioning(R"("strategy":"cloud","ramPercents":[1])"),
       "The key ramPercents must only be used in custom strategy"},
      {provisioning(custom + R"("cpuLoads":[1],"gpuPercents":[1,2])"), "must have the same size"},
      {provisioning(custom + R"("categoryOrder":[0])"), "can't all be empty"},
      {provisioning(custom + R"("cpuLoads":[1],"categoryOrder":[0,1,2])"),
       "Category order must have 1 more element than metrics"},
      {provisioning(custom + R"("cpuLoads":[1],"categoryOrder":[0,0])"),
       "Category order must have unique values from 0 to 1"},
      {pools(R"({"launcher":{"executable":"e"}})"), "The key names must be set and not empty"},
      {pools(R"({"names":["a"]})"), "The key executable must be set"},
      {pools(pool("a") + "," + pool("a")), "Duplicated provisioning pool: a"},
      {pools(pool("a", R"("distant":"u")")),
       "The keys distant and launcher are mutually exclusive, fix the pool: a"},
      {pools(R"({"names":["d","d"],"distant":"u"})"), "Duplicated distant pool: d"},
      {pools(pool("a", R"("reducedTimeoutInSeconds":601)")), "than the reducedTimeoutInSeconds"},
      {pools(pool("a", R"("minNumberOfNodesForThisHypervisor":1001)")),
       "must be higher than the minNumberOfNodesForThisHypervisor"},
      {pools(pool("a", R"("hardMemoryLimitInPercentForPool":-1)")), "ForPool must be in the range [0, 100]"},
      {pools(pool("a", R"("limitConnectionToFirstCASUser":true,"limitConnectionToFirstTenant":false)")),
       "must be true when limitConnectionToFirstCASUser is true"},
      {version2(R"("processServices":{},"processProvisioning":{"strategy":"cloud","pools":[)" + pool("a") +
                "]}"),
       "The keys processServices and launcher are mutually exclusive"},
      {version2(
           R"("processServices":{},"processProvisioning":{"strategy":"cloud","pools":[{"names":["a"],"maxNumberOfNodesForThisHypervisor":0}]})"),
       "must be higher than the minNumberOfAvailableNodesForThisHypervisor"},
  };
  for (const auto& [file, message] : cases) {
    settings = {};
    EXPECT_FALSE(Load(file)) << file;
    EXPECT_FALSE(settings.IsValid()) << file;
    EXPECT_THAT(reports, ElementsAre(EndsWith(message))) << file;
  }
}

TEST_F(Settings, ReportsNameTheFileAndItsVersionUntilTheFirstError) {
  EXPECT_FALSE(handle.LoadFromFile("/nowhere/s.json", context));
  EXPECT_THAT(
      reports,
      ElementsAre("Invalid HypervisorSettings (hypervisorSettingsVersion=2): /nowhere/s.json. No such file"));

  EXPECT_FALSE(Load(version2(R"("elasticScalabilityFrom0":{"groups":[{"group":"g","pools":["p","p"]}]})")));
  const std::string path = folder.Path("s.json");
  EXPECT_THAT(reports, ElementsAre(EndsWith("=2): " + path +
                                            ". elasticScalabilityFrom0 duplicated pool inside groups: p"),
                                   EndsWith("=-1): " + path + ". Unknown key: groups")));

  EXPECT_TRUE(Load(pools(pool("a", R"("colour":"red")"))));
  EXPECT_THAT(reports, ElementsAre(EndsWith("Unknown key: colour")));
  EXPECT_TRUE(settings.IsValid() && settings.HasPool("a"));
}

TEST_F(Settings, TranslatesAFirstVersionFileIntoOneThatLoads) {
  ASSERT_TRUE(
      Load(R"({"hypervisorSettingsVersion":1,"privateRange":"5000-5010","onlyLocalhost":true,"usage":[],
      "reverseProxyURIs":{"/a":801,"/b":802,"/c":804,"/d":"ignored"},
      "autoScalingPools":[{"poolName":"p","execute":{"launcherExecutable":"e"},"forceKill":true,
                           "criterion":{"strategy":{"type":"linearDistribution"}}}]})"));
  EXPECT_EQ(settings.webSocketRange, "801-802,804");
  EXPECT_EQ(settings.GetReverseProxyURI(802), "/b");
  settings.usedWebSocketPorts.insert(801);
  EXPECT_DOUBLE_EQ(settings.GetWebPortOccupancy(), 1.0 / 3);
  EXPECT_EQ(
      settings.GetDocument(),
      R"({"hypervisorSettingsVersion":2,"network":{"onlyLocalConnection":true,"socketRange":"5000-5010"},)"
      R"("processProvisioning":{"pools":[{"forceKill":true,"launcher":{"executable":"e"},"names":["p"],)"
      R"("reducedTimeoutInSeconds":0,"timeoutInSeconds":600}],"strategy":"linearDistribution"}})");
  EXPECT_TRUE(HypervisorSettings().LoadFromStream(parseJson(settings.GetDocument())));

  ASSERT_TRUE(Load(
      R"({"autoScalingPools":[{"poolName":["q"],"launcherExecutable":"inline","criterion":{"strategy":{"type":"cloud"}}}]})"));
  EXPECT_EQ(settings.pools["q"].launcher.GetExecutable(), "inline");
}

TEST_F(Settings, SettersKeepTheDocumentInStep) {
  ASSERT_TRUE(Load(version2(R"("deploymentInfos":{"vmPrivateIp":"10.2.2.2"})")));
  EXPECT_EQ(settings.privateIP, "10.2.2.2");
  handle.SetSocketPort(4000).SetGroup("g").SetVmInitialCount(2).SetElasticScalabilityFrom0(1, 0.5, "t");
  handle.AddDistantURL("d", "first").AddDistantURL("d", "second");
  EXPECT_EQ(
      settings.GetDocument(),
      R"({"deploymentInfos":{"vmInitialCount":2,"vmPrivateIp":"10.2.2.2"},)"
      R"("elasticScalabilityFrom0":{"TWLproperties":"t","updateInSeconds":0.5,"version":1},"group":"g",)"
      R"("hypervisorSettingsVersion":2,"network":{"socketPort":4000}})");
  EXPECT_EQ(settings.GetSettingsFilePath(), "");
  EXPECT_EQ(settings.distantPools["d"], "first");
  handle.AddAuthentication(AuthenticationSettings());
  EXPECT_FALSE(settings.IsValid());
}

TEST_F(Settings, SocketsGetTheCertificateOnlyOnRequest) {
  handle.SetCertificate("c").SetPrivateKey("k").SetSocketRange("1-2").SetOnlyLocalConnection();
  const auto written = [&](auto write) {
    JSON::JOStream out;
    (settings.*write)(out);
    return out.ToString();
  };
  EXPECT_EQ(written(&HypervisorSettingsImpl::WriteSocketListenSettings),
            R"({"onlyLocal":true,"range":"1-2"})");
  EXPECT_EQ(written(&HypervisorSettingsImpl::WriteWebSocketListenSettings),
            R"({"certificate":"c","onlyLocal":true,"privateKey":"k"})");
  handle.SetSSLForSocket();
  EXPECT_THAT(written(&HypervisorSettingsImpl::WriteSocketListenSettings),
              testing::HasSubstr(R"("privateKey":"k")"));
}

TEST_F(Settings, AtRunTimeARefusedPoolSpoilsNothingElse) {
  const std::string distant = R"({"names":["d"],"distant":"u"})";
  EXPECT_TRUE(AddAtRunTime(pool("bad", R"("maxNumberOfNodesForThisHypervisor":-1)") + "," + pool("a")));
  EXPECT_TRUE(AddAtRunTime(distant + "," + pool("b") + "," + distant, /*linked=*/true));
  EXPECT_TRUE(AddAtRunTime(distant + R"(,{"names":["d"],"distant":"newer"})"));
  EXPECT_THAT(settings.pools, ElementsAre(Key("a"), Key("b")));
  EXPECT_EQ(settings.distantPools["d"], "newer");
  EXPECT_THAT(reports.back(), EndsWith("is linked to other Hypervisors"));

  EXPECT_TRUE(settings.RemoveProvisioningPool("a", nullptr) && settings.RemoveProvisioningPool("d", nullptr));
  EXPECT_FALSE(settings.RemoveProvisioningPool("a", context.GetImpl().get()));
  EXPECT_THAT(reports.back(), EndsWith("Unknown provisioning pool: a"));
  EXPECT_TRUE(settings.IsValid());
}

TEST_F(Settings, WrittenPoolsLoseNothing) {
  const std::string element =
      R"({"estimatedGPUMemoryInMB":2,"estimatedMemoryInMB":1,"forceKill":true,"hardMemoryLimitInMBForPool":99,"ignoreOverload":true,)"
      R"("launcher":{"docker":"e","dockerImage":"i","hardMemoryLimitInMB":9,"priority":"below"},"maxNumConnectionsPerNode":3,)"
      R"("maxNumberOfNodesForThisHypervisor":999,"minNumberOfAvailableNodesForThisHypervisor":5,"minNumberOfNodesForThisHypervisor":4,)"
      R"("names":["a"],"noWebSocket":true,"reducedTimeoutInSeconds":6,"timeoutInSeconds":7})";
  ASSERT_TRUE(Load(pools(element)));
  JSON::JOStream written;
  settings.WritePools(written);
  EXPECT_EQ(written.ToString(), R"({"pools":[)" + element + "]}");

  JSON::JOStream declaration;
  settings.pools["a"].WriteDeclaration(declaration);
  PoolSettings declared = PoolSettings::FromDeclaration(JSON::JIStream(declaration));
  EXPECT_EQ(declared.maxNumberOfNodes, 0);
  EXPECT_TRUE(declared.IsCompatible(JSON::JIStream(declaration)));
  declared.noWebSocket = false;
  EXPECT_FALSE(declared.IsCompatible(JSON::JIStream(declaration)));
}

TEST_F(Settings, TestModeWatchesItsRunnerAndToleratesLoad) {
  EXPECT_TRUE(settings.loadLevels.Evaluate(3, 0, 0, true).IsExceeded());
  for (const auto& [value, pid] : {std::pair{"1234", 1234}, {"12ab", 0}}) {
    const ScopedEnv variable("MKQTE_PID", value);
    settings = {};
    ASSERT_TRUE(Load(provisioning(R"("strategy":"custom","cpuLoads":[1,2],"categoryOrder":[2,0,1])")));
    EXPECT_EQ(settings.parentPid, pid);
    EXPECT_EQ(settings.loopPeriodInSeconds, 0.5);
    EXPECT_EQ(settings.loadLevels.CategoryOf(8.9, 100, 100, true), 1u);
  }
}

}  // namespace
}  // namespace QZ
