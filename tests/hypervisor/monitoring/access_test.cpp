#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "monitoring_fixtures.h"
#include "support/cas_server.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using testing::Optional;

constexpr char kGraph[] = R"({"_":"graph"})";

/// Has the hypervisor handle `request` and then exchange "infos", and returns the monitoring users that the
/// stand-in has been told of by then.
std::optional<std::vector<std::string>> announcedUsers(const TestHypervisor& hypervisor, RawPeer& standIn,
                                                       std::string_view request = {}) {
  RawPeer tool = hypervisor.Connect();
  if (!request.empty()) tool.Send(request);
  tool.Send(R"({"_":"loop"})");
  tool.Sync();
  std::optional<std::vector<std::string>> announced;
  while (standIn.HasReceived("infos")) {
    const JSON::JIStream infos = standIn.Receive("infos");
    if (infos.Exist("monitoringUsers")) announced = infos.ReadStdStrings("monitoringUsers");
  }
  return announced;
}

class MonitoringAccess : public testing::Test {
 protected:
  std::string Settings(const std::string& users) const {
    return R"({"authentication":{"useSubProcess":false,"keywardURL":")" + cas_.Url() +
           R"(","monitoringUsers":[)" + users + "]}}";
  }

  std::unique_ptr<RawPeer> LogIn(TestHypervisor& hypervisor, const std::string& user) {
    auto page = std::make_unique<RawPeer>(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
    page->Send(members(R"({"_":"proxyValidate","serviceURL":"http://page"})")
                   .Add("serviceTicket", cas_.IssueServiceTicket(user, "http://page")));
    page->Sync();
    return page;
  }

  bool MayMonitor(TestHypervisor& hypervisor, const std::string& user) {
    return !LogIn(hypervisor, user)->Request(kGraph).empty();
  }

  CasServer cas_;
};

TEST_F(MonitoringAccess, OnlyMatchingUsersMayWatchOrScale) {
  TestHypervisor hypervisor(Settings(R"("OPS-*")"));
  const JSON::JIStream document = LogIn(hypervisor, "ops-ann")->Ask(kGraph);
  EXPECT_EQ(document.ReadStdString("casuser"), "ops-ann");
  EXPECT_THAT(document.ReadStdStrings("monitoringUsers"), ElementsAre("OPS-*"));

  size_t refusals = 0;
  for (const char* request : {R"({"_":"elasticScalability","action":"-stop"})",
                              R"({"_":"elasticScalabilityFrom0","action":"-stop"})"}) {
    EXPECT_EQ(LogIn(hypervisor, "ops-ann")->Ask(request).ReadStdString("status"), "error");
  }
  for (const char* request : {kGraph, R"({"_":"storeGet"})", R"({"_":"elasticScalability","action":"-stop"})",
                              R"({"_":"elasticScalabilityFrom0","action":"-stop"})"}) {
    const auto intruder = LogIn(hypervisor, "bob");
    EXPECT_THAT(intruder->Request(request), IsEmpty()) << request;
    EXPECT_TRUE(intruder->WaitUntilClosed());
    EXPECT_EQ(hypervisor.Errors().Count("Unauthorized monitoring access by 'bob'"), ++refusals);
  }
}

TEST_F(MonitoringAccess, ChangesOfUsersReachLinkedHypervisors) {
  TestHypervisor changed(Settings("")), linked(Settings(""));
  joinGridOf(changed, linked);
  const std::string port = std::to_string(changed.Port());

  ASSERT_EQ(runCommand({"addMonitoringUsers", port, "ann"}).exitCode, 0);
  ASSERT_TRUE(waitUntil([&] { return MayMonitor(linked, "ann"); }));
  const auto admitted = LogIn(linked, "ann");
  ASSERT_EQ(admitted->Request(kGraph).size(), 2U);
  ASSERT_EQ(runCommand({"removeMonitoringUsers", port, "ann"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return !MayMonitor(linked, "ann"); }));
  EXPECT_EQ(admitted->Request(kGraph).size(), 2U);

  ASSERT_EQ(runCommand({"addMonitoringUsers", port, "bob", "eve"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return MayMonitor(linked, "eve"); }));
  ASSERT_EQ(runCommand({"removeMonitoringUsers", port, "eve"}).exitCode, 0);
  EXPECT_TRUE(waitUntil([&] { return !MayMonitor(linked, "eve"); }));
  EXPECT_TRUE(MayMonitor(linked, "bob"));
}

TEST_F(MonitoringAccess, LinkedHypervisorsLearnOfEveryRemovalButOnlyOfRequestedAdditions) {
  TestHypervisor hypervisor(Settings(R"("ops")"));
  // It answers nothing, so a "graph" asked on the WebSocket port waits for it in vain.
  const auto standIn = linkStandIn(hypervisor.Port());

  hypervisor.Impl().AddMonitoringUsers({"ann"});
  EXPECT_EQ(announcedUsers(hypervisor, *standIn), std::nullopt);
  EXPECT_THAT(hypervisor.Ask(kGraph).ReadStdStrings("monitoringUsers"), ElementsAre("ops", "ann"));
  EXPECT_THAT(announcedUsers(hypervisor, *standIn, R"({"_":"addMonitoringUsers","users":["bob"]})"),
              Optional(ElementsAre("ops", "ann", "bob")));

  hypervisor.Impl().RemoveMonitoringUsers({"ann"});
  EXPECT_THAT(announcedUsers(hypervisor, *standIn), Optional(ElementsAre("ops", "bob")));
  EXPECT_THAT(announcedUsers(hypervisor, *standIn, R"({"_":"removeMonitoringUsers","users":["bob"]})"),
              Optional(ElementsAre("ops")));
}

TEST_F(MonitoringAccess, AUserRemovedThroughTheFacadeIsRefusedAllOverTheGrid) {
  TestHypervisor changed(Settings(R"("ann")")), linked(Settings(""));
  joinGridOf(changed, linked);
  ASSERT_TRUE(MayMonitor(linked, "ann"));

  ASSERT_EQ(changed.Impl().RemoveMonitoringUsers({"ann"}), kOk);
  EXPECT_FALSE(MayMonitor(changed, "ann"));
  EXPECT_TRUE(waitUntil([&] { return !MayMonitor(linked, "ann"); }));
}

TEST_F(MonitoringAccess, WebUserCannotPoseAsATrustedNode) {
  TestHypervisor hypervisor(Settings(""));
  EXPECT_GT(LogIn(hypervisor, "bob")->Declare("page"), 0);
  for (const char* pool : {"qz.local.monitor", "jv_simulserverpool", "jv_elasticscalability_from0"}) {
    const auto impostor = LogIn(hypervisor, "bob");
    impostor->SendDeclaration(pool);
    EXPECT_TRUE(impostor->WaitUntilClosed()) << pool;
  }
}

}  // namespace
}  // namespace QZ::Testing
