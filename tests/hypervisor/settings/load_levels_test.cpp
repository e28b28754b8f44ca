#include "hypervisor/settings/load_levels.h"

#include <gtest/gtest.h>

namespace QZ {
namespace {

const LoadLevels kOnPremise(AutoScalingStrategy::Type::kOnPremise, false);
const LoadLevels kCloud(AutoScalingStrategy::Type::kCloud, false);

TEST(LoadLevels, SortLoadsIntoCategoriesAndNameWhatOverloads) {
  const struct {
    double cpu, ram, gpu;
    bool hasNodes;
    std::size_t onPremise, cloud;
    const char* verdict;
  } cases[] = {
      {0.2, 10, 0, false, 0, 2, "OK"},
      {0.2, 10, 0, true, 1, 1, "OK"},
      {0.7, 10, 0, false, 2, 0, "OK"},
      {0.7, 79, 0, true, 4, 4, "OK"},
      {3.0, 85, 0, true, 5, 5, "CPU load exceeded (3% >= 3%)"},
      {0.1, 85, 0, true, 5, 5, "RAM load exceeded (85% >= 80%)"},
      {0.1, 10, 80.5, false, 5, 5, "GPU load exceeded (80.5% >= 80%)"},
  };
  for (const auto& load : cases) {
    EXPECT_EQ(kOnPremise.CategoryOf(load.cpu, load.ram, load.gpu, load.hasNodes), load.onPremise);
    EXPECT_EQ(kCloud.CategoryOf(load.cpu, load.ram, load.gpu, load.hasNodes), load.cloud);
    EXPECT_EQ(kCloud.Evaluate(load.cpu, load.ram, load.gpu, load.hasNodes).ToString(), load.verdict);
  }
}

TEST(LoadLevels, FractionFollowsTheBusierResource) {
  EXPECT_DOUBLE_EQ(kCloud.LoadFraction(0.25, 0), 0.125);
  EXPECT_DOUBLE_EQ(kCloud.LoadFraction(0.25, 35), 0.375);
  EXPECT_DOUBLE_EQ(kCloud.LoadFraction(5, 0), 1);
}

}  // namespace
}  // namespace QZ
