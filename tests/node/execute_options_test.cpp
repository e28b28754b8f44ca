#include <gmock/gmock.h>

#include <cstdio>

#include <qz/core/json/jostream.h>
#include <qz/node/execute_auto_scaling_options.h>

#include "node/launch_template.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/json_text.h"
#include "support/temp_dir.h"
#include "system/command_line.h"
#include "system/process_registry.h"
#include "system/system_information.h"

QZ_ROLE(BracketArguments) {
  for (const std::string& argument : arguments) std::printf("[%s]", argument.c_str());
  return 0;
}

namespace QZ {
namespace {

using namespace Testing;
using Words = std::vector<std::string>;

TEST(LaunchTemplate, FillsInThePlaceholders) {
  const ScopedEnv variable("TOOL", "run -v");
  const struct {
    const char* pattern;
    LaunchValues values;
    const char* commandLine;
    const char* file;
  } cases[] = {
      {"run <QZ_OPTIONS>", {.pool = "p1"}, "run -p p1", "run p1"},
      {"run <QZ_OPTIONS>", {.pool = "p1", .identifier = "i7"}, "run -p p1 -id i7", "run p1_i7"},
      {"<QZ_OPTIONS>", {.pool = "p", .limitToFirstUser = true, .limitToFirstTenant = true}, "-p p -lfu", "p"},
      {"<QZ_OPTIONS>",
       {.pool = "p", .limitToFirstTenant = true, .estimatedMemoryInMB = 5, .estimatedGPUMemoryInMB = 6},
       "-p p -lft --estimatedMemoryInMB 5 --estimatedGPUMemoryInMB 6",
       "p"},
      {"r <QZ_IDENTIFIER> <QZ_CASUSER> <QZ_TENANT_ID>", {.casUser = "ann"}, R"(r "" ann "")", "r  ann "},
      {"r <QZ_CMD_LINE> <QZ_ESTIMATED_MEMORY>", {}, R"(r "" 0)", "r <QZ_CMD_LINE> <QZ_ESTIMATED_MEMORY>"},
      {"%TOOL%%UNSET% <<QZ_POOL>> <QZ_OTHER> %%TOOL% 5%",
       {.pool = "p"},
       "run -v <p> <QZ_OTHER> %run -v 5%",
       "run -v <p> <QZ_OTHER> %run -v 5%"},
  };
  for (const auto& [pattern, values, commandLine, file] : cases) {
    EXPECT_EQ(expandCommandLine(pattern, values), commandLine);
    EXPECT_EQ(expandOutputFile(pattern, values), file);
  }
}

TEST(LaunchTemplate, ValuesNeitherAddArgumentsNorExpand) {
  for (const std::string value :
       {"a b", "\"", "a\" -x \"b", "end\\", "a \\\"", "%PATH%", "<QZ_POOL>", "\t", "%"}) {
    const LaunchValues values{.pool = value, .identifier = value, .casUser = value, .tenantId = value};
    EXPECT_EQ(splitCommandLine(
                  expandCommandLine(R"(run <QZ_OPTIONS> "<QZ_CASUSER>" "t=<QZ_TENANT_ID> x" last)", values)),
              (Words{"run", "-p", value, "-id", value, value, "t=" + value + " x", "last"}));
  }
  const LaunchValues cut{.identifier = std::string_view("a\0b", 3)};
  EXPECT_EQ(expandCommandLine("run <QZ_IDENTIFIER> last", cut), "run a_b last");
}

TEST(LaunchTemplate, RequestedCommandLineIsSplitOnItsOwn) {
  const LaunchValues values{.cmdLine = R"(-a %PATH% "open quote)"};
  EXPECT_EQ(splitCommandLine(expandCommandLine("run <QZ_CMD_LINE> last", values)),
            (Words{"run", "-a", "%PATH%", "open quote", "last"}));
  EXPECT_EQ(splitCommandLine(expandCommandLine(R"(run "<QZ_CMD_LINE>" last)", values)),
            (Words{"run", "-a %PATH% open quote", "last"}));
}

TEST(LaunchTemplate, RequestersCannotLeaveTheTemplatesDirectories) {
  const LaunchValues values{.identifier = "..", .casUser = "../x", .tenantId = "a.b"};
  const char* pattern = "/srv/<QZ_IDENTIFIER>/<QZ_CASUSER>/<QZ_TENANT_ID>";
  EXPECT_EQ(expandOutputFile(pattern, values), "/srv/__/.._x/a.b");
  EXPECT_EQ(expandCommandLine(std::string(pattern) + " <QZ_CASUSER>", values), "/srv/__/.._x/a.b ../x");
}

TEST(LaunchTemplate, DateDiffersFromLaunchToLaunchButNotWithinOne) {
  const std::string first = expandOutputFile("<QZ_DATE>/<QZ_DATE>", {});
  EXPECT_THAT(first, testing::MatchesRegex("([0-9]{4}-[0-9]{2}-[0-9]{2}-[0-9]{6}-[0-9]+/?){2}"));
  EXPECT_EQ(first.substr(0, first.size() / 2), first.substr(first.size() / 2 + 1));
  EXPECT_NE(expandOutputFile("<QZ_DATE>/<QZ_DATE>", {}), first);
}

TEST(LaunchTemplate, HostileIdentifierReachesARealChildUnchanged) {
  const TempDir folder;
  auto options = ExecuteAutoScalingOptions::Create(
      joinCommandLine(role("BracketArguments")) + " <QZ_OPTIONS>", folder.Path("<QZ_OPTIONS>.log"));
  options.ApplyModifiers("p1", R"(a" -x %PATH% ../b)", false, false, 0, 0, "", "", "");
  const LaunchResult result = ProcessRegistry().Launch({.commandLine = options.GetExecutable(),
                                                        .redirectFile = options.GetRedirectOutput(),
                                                        .flags = LaunchFlag::kWait});
  ASSERT_EQ(result.rc, 0);
  EXPECT_EQ(folder.Read(R"(p1_a" -x %PATH% .._b.log)"), R"([-p][p1][-id][a" -x %PATH% ../b])");
}

std::string errorOf(const std::string& launcher, const char* key = "executable") {
  std::string error = "stale";
  ExecuteAutoScalingOptions::UnSerialize(parseJson(launcher), key, error);
  return error;
}

TEST(Launcher, ReportsWhatIsWrong) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"executable":"e"})", ""},
      {"{}", "The key executable must be set"},
      {R"({"executable":"","docker":""})", "The keys executable and docker are mutually exclusive"},
      {R"({"executable":"e","dockerImage":"i"})",
       "The keys executable and dockerImage are mutually exclusive"},
      {R"({"executable":"e","softMemoryLimitInMB":1,"softMemoryLimitInPercent":1})",
       "The keys softMemoryLimitInMB and softMemoryLimitInPercent are mutually exclusive"},
      {R"({"executable":"e","hardMemoryLimitInPercent":101,"softMemoryLimitInPercent":-1})",
       "The key hardMemoryLimitInPercent must be in the range [0, 100]"},
      {R"({"policy":"x"})", "Unknown policy: x\nValid values are: hideWindow, showWindow"},
      {R"({"priority":"x"})", "Unknown priority: x\nValid values are: normal, below, idle"},
      {R"({"colour":1,"executable":"e"})", "Unknown key: colour"},
      {R"({"executable":5})", "Unknown key: executable"},
  };
  for (const auto& [launcher, error] : cases) EXPECT_EQ(errorOf(launcher), error) << launcher;
  EXPECT_EQ(errorOf(R"({"colour":1,"launcherExecutable":"e"})", "launcherExecutable"), "");
}

TEST(Launcher, WritesBackAllThatItRead) {
  for (
      const std::string launcher :
      {R"({"executable":"e"})",
       R"({"docker":"e","dockerImage":"i","environment":{"A":"1"},"hardMemoryLimitInMB":9,"policy":"showWindow",)"
       R"("priority":"idle","redirectOutput":"o","softMemoryLimitInMB":8})"}) {
    std::string error;
    JSON::JOStream written;
    ExecuteAutoScalingOptions::UnSerialize(parseJson(launcher), "executable", error).Serialize(written);
    EXPECT_EQ(written.ToString(), R"({"launcher":)" + launcher + "}");
  }
}

TEST(Launcher, PercentagesAreSharesOfThisMachinesMemory) {
  unsigned available = 0;
  unsigned total = 0;
  ASSERT_TRUE(getPhysicalMemoryInMB(available, total));
  std::string error;
  const auto options = ExecuteAutoScalingOptions::UnSerialize(
      parseJson(R"({"executable":"e","softMemoryLimitInPercent":50,"hardMemoryLimitInPercent":0})"),
      "executable", error);
  EXPECT_EQ(options.GetSoftMemoryLimitInMB(), total / 2 + 1);
  EXPECT_EQ(options.GetHardMemoryLimitInMB(), 0u);
}

}  // namespace
}  // namespace QZ
