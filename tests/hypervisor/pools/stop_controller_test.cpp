#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include <qz/core/clock.h>

#include "hypervisor/hypervisor_impl.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "support/event_recorder.h"
#include "support/test_hypervisor.h"
#include "support/wait.h"

namespace QZ::Testing {
namespace {

class Freezing : public testing::Test {
 protected:
  bool IsFrozen() { return tool_.Ask(R"({"_":"load?"})").ReadBoolean("freeze"); }

  MockTime clock_;
  TestHypervisor hypervisor_{"{}", [](HypervisorSettingsImpl& settings) { settings.podDefVersion = "v2"; }};
  RawPeer tool_ = hypervisor_.Connect();
};

TEST_F(Freezing, AnUpgradeFreezesOnlyOtherVersions) {
  tool_.Send(R"({"_":"deployCanary","version":"canary"})");
  const std::pair<const char*, bool> orders[] = {
      {R"({"_":"freeze","status":true,"newVersion":"v2"})", false},
      {R"({"_":"freeze","status":true,"newVersion":"v3"})", true},
      {R"({"_":"freeze","version":"canary"})", false},
      {R"({"_":"freeze","version":"another"})", true},
  };
  for (const auto& [order, freezes] : orders) {
    tool_.Send(order);
    EXPECT_EQ(IsFrozen(), freezes) << order;
    tool_.Send(R"({"_":"freeze","status":false})");
  }
}

TEST_F(Freezing, AMachineIsFrozenOnlyWithoutUsersAndNotForEver) {
  constexpr char kOrder[] = R"({"_":"freeze","status":true,"stopOptions":3,"vmInstanceId":"vm"})";
  RawPeer library = hypervisor_.Connect();
  library.Declare("qz.anything");
  RawPeer user = hypervisor_.Connect();
  user.Declare("A");
  EXPECT_THAT(
      tool_.Request(kOrder),
      testing::ElementsAre("ERROR: Hypervisor not stopped as there is still Nodes connected to it ( A )."));
  EXPECT_FALSE(IsFrozen());

  user.Close();
  ASSERT_TRUE(hypervisor_.WaitForNodes("A", 0));
  EXPECT_THAT(tool_.Request(kOrder), testing::ElementsAre("OK"));
  EXPECT_TRUE(IsFrozen());
  clock_.FastForward(901);
  EXPECT_TRUE(hypervisor_.Errors().WaitFor("Unfreeze hypervisor because it was frozen for too long."));
  EXPECT_FALSE(IsFrozen());
}

TEST_F(Freezing, ADelayedStopEndsSoonAfterTheLastUserHasLeft) {
  RawPeer user = hypervisor_.Connect();
  user.Declare("A");
  tool_.Send(R"({"_":"stop","stopOptions":16,"delayedTimeout":100000})");
  EXPECT_TRUE(IsFrozen());
  user.Close();
  ASSERT_TRUE(hypervisor_.WaitForNodes("A", 0));
  clock_.FastForward(11);
  EXPECT_TRUE(tool_.WaitUntilClosed());
}

TEST_F(Freezing, ADelayedStopEndsAtItsTimeOutAtTheLatest) {
  RawPeer user = hypervisor_.Connect();
  user.Declare("A");
  tool_.Send(R"({"_":"stop","stopOptions":16,"delayedTimeout":1000})");
  tool_.Send(R"({"_":"stopDelayed"})");
  EXPECT_TRUE(IsFrozen());
  clock_.FastForward(1001);
  EXPECT_TRUE(user.WaitUntilClosed());
}

TEST(MachineStop, IsRefusedForTheFirstMachineAndForTheLastOnesOfTheDeployment) {
  const struct {
    int vmInstanceNumber;
    const char* objection;
  } cases[] = {{0, "VM0 can't be stopped."},
               {3, "Hypervisor not stopped because VM count <= vmInitialCount."}};
  for (const auto& [number, objection] : cases) {
    const EventRecorder log;
    TestHypervisor hypervisor("{}", [number = number](HypervisorSettingsImpl& settings) {
      settings.vmInstanceId = "vm";
      settings.vmInstanceNumber = number;
    });
    RawPeer program = hypervisor.Connect();
    program.Send(R"({"_":"freezeHypervisor","vmInstanceId":"vm"})");
    EXPECT_FALSE(program.Ask(R"({"_":"load?"})").ReadBoolean("freeze")) << objection;
    EXPECT_THAT(log.Texts("qzError"), testing::ElementsAre(std::string("qzError(") + objection + ")"));
  }
}

TEST_F(Freezing, AStopWaitsNoLongerForALinkedHypervisorThatHasGone) {
  // Half the time for which a stop waits for the answers of the grid.
  constexpr std::chrono::seconds kSoonerThanTheGridTimeOut{5};
  RawPeer peer = hypervisor_.Connect();
  peer.Send(R"({"_":"newHypervisor","hostname":"127.0.0.1","port":9,"uuid":"cpeer00000000000000000001"})");
  peer.Sync();
  tool_.Send(R"({"_":"stop","stopOptions":0})");
  peer.Receive("hypStop");
  peer.Close();
  uint32_t port = 0;
  EXPECT_TRUE(
      waitUntil([&] { return hypervisor_.Impl().GetPort(port) == kFail; }, kSoonerThanTheGridTimeOut));
}

}  // namespace
}  // namespace QZ::Testing
