#include "hypervisor/grid/external_scaler.h"

#include <gmock/gmock.h>

#include <regex>

#include "system/command_line.h"

namespace QZ {
namespace {

TEST(ExternalScaler, SendsEachDemandOnceAndKeepsTheBodyWhole) {
  std::vector<std::string> bodies;
  ExternalScaler scaler(false, [&](const std::string& commandLine) {
    bodies.push_back(
        std::regex_replace(splitCommandLine(commandLine).back(), std::regex(R"(\d+\.\d{6})"), "T"));
  });
  scaler.RequestScaleIn("p", "nothing was asked for", "pod");
  scaler.RequestScaleOut(-1, "p", "negative");
  scaler.RequestScaleOut(3, "p", R"(it's "due" \)");
  scaler.RequestScaleOut(3, "p", "again");
  scaler.RequestScaleIn("p", "idle", "pod 1");
  scaler.RequestScaleOut(3, "p", "back");
  scaler.RequestScaleOut(1, "q", "other");

  EXPECT_THAT(
      bodies,
      testing::ElementsAre(
          R"({ "Action": "scaleout", "Number": 3, "Pool": "p", "Reason": "it\u0027s \"due\" \\", "Timestamp": T, "Count": 1 })",
          R"({ "Action": "scalein", "Number": 2, "Pool": "p", "Reason": "idle", "PodId": "pod 1", "Timestamp": T, "Count": 3 })",
          R"({ "Action": "scaleout", "Number": 3, "Pool": "p", "Reason": "back", "Timestamp": T, "Count": 4 })",
          R"({ "Action": "scaleout", "Number": 1, "Pool": "q", "Reason": "other", "Timestamp": T, "Count": 5 })"));
}

}  // namespace
}  // namespace QZ
