#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "monitoring_fixtures.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::IsSupersetOf;

constexpr char kGraph[] = R"({"_":"graph"})";

std::set<std::string> namesIn(const JSON::JIStream& object) {
  std::set<std::string> names;
  for (const auto& member : object.GetMembers()) names.emplace(member.name);
  return names;
}

std::vector<std::string> valuesOf(const std::vector<JSON::JIStream>& objects, const char* name) {
  std::vector<std::string> values;
  for (const JSON::JIStream& object : objects) values.push_back(object.ReadStdString(name));
  return values;
}

TEST(MonitoringDocument, GridOfThreeAnswersTheLinkedDocumentsFirst) {
  TestHypervisor asked, second, third;
  joinGridOf(asked, second);
  joinGridOf(asked, third);
  RawPeer worker = second.Connect();
  worker.Declare("worker");

  const std::vector<std::string> answers = asked.ConnectWebSocket().Request(kGraph);
  ASSERT_EQ(answers.size(), 3U);
  const JSON::JIStream own = parseJson(answers[2]);
  EXPECT_EQ(own.ReadRawObject("id"), "0");
  EXPECT_EQ(own.ReadUint32("port"), asked.Port());
  EXPECT_EQ(own.ReadStdString("hostname"), "127.0.0.1");
  EXPECT_THAT(own.ReadObjects("nodes"), IsEmpty());

  std::map<uint32_t, int> linkIds, documentIds;
  for (const JSON::JIStream& link : own.ReadObjects("links"))
    linkIds[link.ReadUint32("port")] = link.ReadInt32("id");
  for (const JSON::JIStream& linked : {parseJson(answers[0]), parseJson(answers[1])}) {
    documentIds[linked.ReadUint32("port")] = linked.ReadInt32("id");
    EXPECT_EQ(linked.ReadObjects("nodes").size(), linked.ReadUint32("port") == second.Port() ? 1U : 0U);
  }
  EXPECT_EQ(documentIds.size(), 2U);
  EXPECT_EQ(documentIds, linkIds);
}

TEST(MonitoringDocument, OptionalMembersComeOnlyWhenAskedFor) {
  TestHypervisor hypervisor("{" + provisioningOf({echoPool()}) + "}");
  RawPeer internal = hypervisor.Connect();
  internal.Declare("qz.internal");
  RawPeer page = hypervisor.ConnectWebSocket();

  const JSON::JIStream plain = page.Ask(R"({"_":"graph","selectedId":"elsewhere:1"})");
  EXPECT_THAT(namesIn(plain),
              IsSupersetOf({"revision", "sec", "settingsRawFile", "websocket", "group", "stores"}));
  EXPECT_THAT(plain.ReadStdStrings("provisioning"), ElementsAre("echo"));
  EXPECT_THAT(plain.ReadObjects("nodes"), IsEmpty());

  hypervisor.Connect().Request(R"({"_":"freeze","status":true})");
  const JSON::JIStream full = page.Ask(
      members(R"({"_":"graph","debug":0,"cpu":true,"ram":true,"network":true,"usage":true,"errors":true})")
          .Add("selectedId", "127.0.0.1:" + std::to_string(hypervisor.Port()))
          .ToString());
  for (const char* name : {"cpu", "currentMemory", "network", "cumulativeUsage", "errors", "pid", "process",
                           "os", "user", "cores", "settingsFilePath", "physicalMemUsed", "freeze"}) {
    EXPECT_TRUE(full.Exist(name) && !plain.Exist(name)) << name;
  }
  EXPECT_THAT(valuesOf(full.ReadObjects("nodes"), "pool"), ElementsAre("qz.internal"));
}

TEST(MonitoringDocument, EachRequesterSeesEachErrorOnce) {
  TestHypervisor hypervisor;
  RawPeer first = hypervisor.ConnectWebSocket();
  RawPeer second = hypervisor.ConnectWebSocket();
  const auto errorsOf = [](RawPeer& page) {
    return valuesOf(page.Ask(R"({"_":"graph","errors":true})").ReadObjects("errors"), "message");
  };

  first.Send(R"({"_":"publishError","message":"one"})");
  EXPECT_THAT(errorsOf(first), ElementsAre("one"));
  first.Send(R"({"_":"publishError","message":"two"})");
  EXPECT_THAT(errorsOf(first), ElementsAre("two"));
  EXPECT_THAT(errorsOf(second), ElementsAre("one", "two"));
  first.Send(R"({"_":"stopMonitoring"})");
  EXPECT_THAT(errorsOf(first), ElementsAre("one", "two"));
}

TEST(HealthChecks, NameWhatKeepsTheHypervisorFromRest) {
  TestHypervisor hypervisor("{" + provisioningOf({echoPool()}) + "}");
  const auto check = [&](const std::string& name) { return checkInternals(hypervisor, name); };
  EXPECT_EQ(check("anything"), "OK");
  EXPECT_EQ(check("CHECK_NumProcesses"), "0");

  RawPeer echo = hypervisor.Connect();
  echo.Declare("echo");
  EXPECT_EQ(check("anything"), "NumberOfNodesByHypervisor not null");
  EXPECT_EQ(check("DO_NOT_CHECK_NumberOfNodesByHypervisor"), "OK");

  echo.SendSelection("absent");
  echo.SendSelection("absent");
  echo.Sync();
  EXPECT_EQ(check("anything"), "PendingConnections");
  EXPECT_EQ(check("CHECK_NumPendingConnections"), "2");

  EXPECT_EQ(check("CHECK_HypervisorIsFrozen") + check("CHECK_HypervisorIsNotFrozen"), "ErrorOK");
  hypervisor.Connect().Request(R"({"_":"freeze","status":true})");
  EXPECT_EQ(check("CHECK_HypervisorIsFrozen") + check("CHECK_HypervisorIsNotFrozen"), "OKError");
  EXPECT_THAT(hypervisor.ConnectWebSocket().Request(R"({"_":"checkInternals"})"), IsEmpty());
}

TEST(HealthChecks, ForgetALinkButNeverTheOwnEntry) {
  TestHypervisor hypervisor, linked;
  joinGridOf(hypervisor, linked);
  for (const uint32_t port : {1U, hypervisor.Port(), linked.Port()}) {
    EXPECT_EQ(checkInternals(hypervisor, "FORCE_RemoveHyp:" + std::to_string(port)), "OK");
    EXPECT_EQ(countHypervisorsSeenBy(hypervisor), port == linked.Port() ? 1 : 2);
  }
}

}  // namespace
}  // namespace QZ::Testing
