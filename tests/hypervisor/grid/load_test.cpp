#include <gmock/gmock.h>

#include <set>

#include <qz/core/random.h>

#include "hypervisor/grid/grid_peer.h"
#include "hypervisor/grid/hypervisor_choice.h"
#include "hypervisor/grid/load_report.h"
#include "hypervisor/settings/load_levels.h"
#include "support/json_text.h"

namespace QZ {
namespace {

using testing::ElementsAre;
using enum AutoScalingStrategy::Type;

struct Machine {
  uint32_t ramPercent;
  int32_t nodes;
};

/// The first is this hypervisor.
std::vector<GridPeer> gridOf(const std::vector<Machine>& machines) {
  std::vector<GridPeer> peers;
  for (const auto& [ramPercent, nodes] : machines) {
    peers.push_back(
        {.id = static_cast<uint32_t>(peers.size()),
         .nodeCount = nodes,
         .load = {.availableMemory = 100 - ramPercent, .totalMemory = 100, .hasNodes = nodes != 0}});
  }
  return peers;
}

class Choice : public testing::Test {
 protected:
  uint32_t Choose(AutoScalingStrategy::Type type, const std::vector<GridPeer>& peers,
                  MemoryEstimate estimate = {}) {
    std::vector<const GridPeer*> candidates;
    for (const GridPeer& peer : peers) candidates.push_back(&peer);
    ownLimit = {};
    return chooseAmong(candidates, AutoScalingStrategy(type, 80), LoadLevels(type, false), estimate, random,
                       ownLimit)
        .id;
  }

  Random random{1};
  PoolLoadLimit ownLimit;
};

TEST_F(Choice, EachStrategyHasItsFavouriteAndWeWinTies) {
  const struct {
    AutoScalingStrategy::Type strategy;
    std::vector<Machine> machines;
    uint32_t chosen;
    std::string ownLimit = "OK";
  } cases[] = {
      {kLinearDistribution, {{10, 3}, {90, 2}, {10, 2}}, 1},
      {kLinearDistribution, {{90, 2}, {10, 2}}, 0},
      {kLinearDistributionByMemory, {{40, 0}, {30, 9}, {30, 8}}, 2},
      {kLinearDistributionByMemory, {{40, 1}, {40, 1}}, 0},
      {kMaximizeDistribution, {{30, 1}, {70, 1}, {70, 1}, {80, 1}}, 1},
      {kMaximizeDistribution, {{70, 0}, {30, 1}}, 1},
      {kMaximizeDistribution, {{85, 1}, {50, 1}}, 1, "RAM load exceeded (85% >= 80%)"},
      {kMaximizeDistribution, {{85, 1}, {90, 1}}, 0, "RAM load exceeded (85% >= 80%)"},
      {kOnPremise, {{30, 1}, {10, 1}, {10, 0}}, 2},
      {kOnPremise, {{45, 1}, {25, 1}}, 0},
      {kCloud, {{10, 0}, {10, 1}, {30, 1}}, 2},
      {kCloud, {{85, 1}, {70, 1}}, 1, "RAM load exceeded (85% >= 80%)"},
      {kCloud, {{85, 1}, {90, 1}}, 0, "RAM load exceeded (85% >= 80%)"},
  };
  for (const auto& each : cases) {
    SCOPED_TRACE(&each - cases);
    EXPECT_EQ(Choose(each.strategy, gridOf(each.machines)), each.chosen);
    EXPECT_EQ(ownLimit.ToString(), each.ownLimit);
  }
}

TEST_F(Choice, EqualsShareTheWorkThatWouldNotFitOurGpu) {
  std::vector<GridPeer> peers = gridOf({{10, 1}, {10, 1}, {10, 1}});
  for (GridPeer& peer : peers) {
    peer.probes.Add("gpu",
                    JSON::JOStream().Add("totalMemory", 1000).Add("estimatedMemory", peer.IsOwn() ? 750 : 0));
  }
  EXPECT_EQ(Choose(kOnPremise, peers), 0);

  std::set<uint32_t> chosen;
  for (int i = 0; i < 50; ++i) chosen.insert(Choose(kOnPremise, peers, {.gpuMemoryInMB = 100}));
  EXPECT_THAT(chosen, ElementsAre(1, 2));
  EXPECT_EQ(ownLimit.ToString(), "GPU load exceeded (85% >= 80%)");
}

TEST(LoadInfo, TravelsWholeAndGivesTheShareOfMemory) {
  const HypervisorLoadInfo sent{1.5, 2048, 8192, 0.25, 0.5, {{"a", 1}, {"b", 2}}, true, true, "v2"};
  JSON::JOStream json;
  sent.Write(json);
  const auto received = HypervisorLoadInfo::Read(JSON::JIStream(json));
  EXPECT_EQ(received, sent);
  EXPECT_EQ(received.RamPercent(0), 75);
  EXPECT_EQ(received.RamPercent(1024), 87.5);
  EXPECT_EQ(received.RamPercent(4096), 100);
  EXPECT_EQ(HypervisorLoadInfo().RamPercent(10), 0);
}

TEST(LoadReport, ListsTheWorkingMachinesOfOurGroupAndWhichMayGo) {
  std::vector<GridPeer> peers = gridOf({{10, 0}, {20, 0}, {30, 0}, {40, 1}, {50, 0}, {60, 0}, {70, 0}});
  peers[1].vmInstanceNumber = 0;
  peers[2].load.nodesLoadPerPool = {{"a", 0.5}};
  peers[3].load.nodesLoadPerPool = {{"a", 1}};
  peers[4].load.freeze = true;
  peers[5].responsive = false;
  peers[6].group = "another";

  const auto report = [&](int32_t vmInitialCount, bool anyVmMayScaleIn) {
    JSON::JOStream out;
    writeLoadReport(peers, vmInitialCount, anyVmMayScaleIn, out);
    return JSON::JIStream(out);
  };
  const auto removable = [&](int32_t vmInitialCount, bool anyVmMayScaleIn) {
    std::string flags;
    for (const auto& machine : report(vmInitialCount, anyVmMayScaleIn).ReadObjects("vmInstanceId")) {
      flags += machine.ReadBoolean("canScalein") ? 'y' : 'n';
    }
    return flags;
  };
  EXPECT_THAT(report(1, false).ReadDoubles("ramPercent"), ElementsAre(10, 20, 30, 40));
  EXPECT_THAT(report(1, false).ReadObjects("nodesLoadPerPool").at(0).ReadDoubles("nodesLoad"),
              ElementsAre(0.5, 1));
  EXPECT_EQ(removable(0, false), "yyyn");
  EXPECT_EQ(removable(4, false), "nnyn");
  EXPECT_EQ(removable(4, true), "yyyn");
  EXPECT_EQ(removable(5, true), "nnnn");
}

}  // namespace
}  // namespace QZ
