#include <gmock/gmock.h>

#include <qz/core/json/jostream.h>
#include <qz/node/auto_scaling.h>

#include "support/json_text.h"

namespace QZ {
namespace {

using Testing::parseJson;
using Type = AutoScalingStrategy::Type;

TEST(AutoScaling, StrategiesAreReadByTheirExactNames) {
  const char* names[] = {"linearDistribution",   "linearDistributionByMemory",
                         "maximizeDistribution", "cloud",
                         "on-premise",           "custom"};
  for (int type = 0; type < 6; ++type) {
    std::string error;
    const auto strategy = AutoScalingStrategy::UnSerializeV2(
        JSON::JIStream(JSON::JOStream().Add("strategy", names[type]).Add("maxRAMPercent", 70)), error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(strategy.GetType(), Type(type));
    EXPECT_EQ(strategy.GetMaxRAMPercent(), type == 2 ? 70u : 0u);
    EXPECT_EQ(strategy.IsV2Strategy(), type >= 3);
  }
  std::string error;
  AutoScalingStrategy::UnSerialize(parseJson(R"({"type":"Cloud"})"), error);
  EXPECT_THAT(error, testing::StartsWith("Unknown strategy: Cloud\nValid values are: "));
  AutoScalingStrategy::UnSerialize(parseJson(R"({"type":"maximizeDistribution"})"), error);
  EXPECT_EQ(error, "maxRAMPercent must be defined and > 0 with maximizeDistribution");
}

TEST(AutoScaling, FirstVersionFormLosesOnlyTheReducedTimeout) {
  const auto criterion =
      AutoScalingCriterion::ByConnection(10, 300, AutoScalingStrategy(Type::kMaximizeDistribution, 70));
  JSON::JOStream written;
  criterion.Serialize(written);
  EXPECT_EQ(written.ToString(),
            R"({"maxNumConnectionsPerNode":10,"reducedTimeoutInSeconds":300,)"
            R"("strategy":{"maxRAMPercent":70,"type":"maximizeDistribution"},"timeoutInSeconds":300})");
  std::string error;
  const auto read = AutoScalingCriterion::UnSerialize(JSON::JIStream(written), error);
  EXPECT_EQ(read.GetStrategy(), criterion.GetStrategy());
  EXPECT_EQ(read.GetMaxNumConnectionsPerNode(), 10);
  EXPECT_EQ(read.GetTimeoutInSeconds(), 300);
  EXPECT_EQ(read.GetReducedTimeoutInSeconds(), 0);

  EXPECT_TRUE(criterion.IsCompatible(JSON::JIStream(written)));
  EXPECT_FALSE(criterion.IsCompatible(
      parseJson(R"({"strategy":{"maxRAMPercent":71,"type":"maximizeDistribution"}})")));
  EXPECT_FALSE(
      AutoScalingCriterion::ByIdentifier(1).IsCompatible(parseJson(R"({"strategy":{"type":"cloud"}})")));
}

TEST(AutoScaling, SecondVersionFormOmitsItsDefaults) {
  const AutoScalingStrategy cloud(Type::kCloud);
  const std::pair<std::string, std::string> cases[] = {
      {"{}", R"({"timeoutInSeconds":600})"},
      {R"({"timeoutInSeconds":5,"reducedTimeoutInSeconds":5})", R"({"timeoutInSeconds":5})"},
      {R"({"reducedTimeoutInSeconds":2,"maxNumConnectionsPerNode":3})",
       R"({"maxNumConnectionsPerNode":3,"reducedTimeoutInSeconds":2,"timeoutInSeconds":600})"},
  };
  std::string error;
  for (const auto& [given, expected] : cases) {
    JSON::JOStream section;
    JSON::JOStream pool;
    AutoScalingCriterion::UnSerializeV2(cloud, parseJson(given), error).SerializeV2(section, pool);
    EXPECT_EQ(section.ToString(), R"({"strategy":"cloud"})");
    EXPECT_EQ(pool.ToString(), expected);
  }
  EXPECT_EQ(error, "");
  EXPECT_EQ(AutoScalingCriterion::UnSerializeV2(cloud, parseJson(R"({"reducedTimeoutInSeconds":700})"), error)
                .GetMaxNumConnectionsPerNode(),
            1);
  EXPECT_EQ(error, "The timeoutInSeconds must be strictly higher than the reducedTimeoutInSeconds");
}

}  // namespace
}  // namespace QZ
