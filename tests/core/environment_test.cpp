/*
 * Checks how environment variables switch on compatibility behaviour, are expanded inside text and
 * are read. A switch keeps the answer of its first use for the life of the process, so each
 * combination runs in a fresh child through the PrintSwitches role. The other cases set variables
 * in this process with ScopedEnv.
 */
#include "support/environment.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <qz/core/environment.h>

#include "core/compatibility.h"
#include "support/child_process.h"
#include "support/temp_dir.h"

namespace QZ::Testing {
namespace {

const std::pair<const char*, bool (*)()> kSwitches[] = {
    {"QZC_AUTODISCONNECT", compatAutoDisconnect},
    {"QZC_CLIENT_CLOSED_IS_REMOVED", compatClientClosedIsRemoved},
    {"QZC_IDS_WITH_SELECTED", compatIdsWithSelected},
    {"QZC_REDIRECT_CLOSEID", compatRedirectCloseId},
    {"QZC_REMOVE_CONNECTION", compatRemoveConnection},
    {"QZC_REMOVE_ORPHAN_GRAPH_NODES", compatRemoveOrphanGraphNodes},
    {"QZC_SHM_HEARTBEAT", compatShmHeartbeat},
    {"QZC_SURVIVE_HYPERVISOR_LOSS", compatSurviveHypervisorLoss},
    {"QZC_UNUSED_TIMEOUT", compatUnusedTimeout},
};

/// Prints the switches that are on, setting each after its first use, which must change nothing.
QZ_ROLE(PrintSwitches) {
  for (const auto& [name, isOn] : kSwitches) {
    // The first call fixes the answer. Without it, the variable set on the next line would turn
    // every switch on.
    isOn();
    const ScopedEnv late(name, "1");
    if (isOn()) std::puts(name);
  }
  return 0;
}

TEST(Compatibility, ASwitchIsOnWhenItsVariableOrQzcAllExistedAtFirstUse) {
  std::string all;
  for (const auto& [name, isOn] : kSwitches) {
    const std::string line = std::string(name) + "\n";
    // The value "0" still switches it on, since existence alone counts. The output must be this
    // one line, so no other switch may react.
    EXPECT_EQ(run(role("PrintSwitches"), {{name, "0"}}).output, line);
    all += line;
  }
  EXPECT_EQ(run(role("PrintSwitches"), {{"QZC_ALL", ""}}).output, all);
}

TEST(Environment, ExpandsEachReferenceOnce) {
  const ScopedEnv x("X", "a%X%");
  const ScopedEnv b("B", "b");
  const ScopedEnv percent("P", "50%");
  const ScopedEnv unset("UNSET", std::nullopt);
  // Inserted text is not scanned again: X keeps its own %X%, and the percent sign from P does not
  // pair with a later one. An unset name expands to nothing, and a percent sign without a partner
  // stays.
  const std::pair<std::string, std::string> cases[] = {
      {"%X%", "a%X%"}, {"%UNSET%%B%", "b"}, {"%P% of %B%", "50% of b"}, {"a%b", "a%b"},
      {"%%B%", "%b"},  {"%%", "%%"},        {"<%B%>%", "<b>%"},         {"", ""}};
  // Taken by value because the replacement edits the text in place.
  for (auto [text, expected] : cases) {
    replaceAllEnvironmentVariables(text);
    EXPECT_EQ(text, expected);
  }
}

TEST(Environment, TellsEmptyFromUnsetAndIgnoresOverlongValues) {
  const ScopedEnv empty("EMPTY", "");
  const ScopedEnv unset("UNSET", std::nullopt);
  // 65,534 characters is the longest value returned; one more reads as empty.
  const ScopedEnv longest("LONGEST", std::string(65'534, 'x'));
  const ScopedEnv overlong("OVERLONG", std::string(65'535, 'x'));
  EXPECT_TRUE(isEnvSet("EMPTY"));
  EXPECT_FALSE(isEnvSet("UNSET"));
  EXPECT_EQ(getEnv("UNSET"), "");
  EXPECT_EQ(getEnvAsString("LONGEST").size(), 65'534u);
  EXPECT_EQ(getEnvAsString("OVERLONG").size(), 0u);
}

TEST(Environment, KnowsTheHostName) {
  const std::string name = contentsOf("/proc/sys/kernel/hostname");
  // The kernel's name ends in a newline, and the short form also stops at the first dot.
  EXPECT_EQ(getHostname(false), name.substr(0, name.find_first_of(".\n")));
  EXPECT_NE(getHostname(true), "");
}

}  // namespace
}  // namespace QZ::Testing
