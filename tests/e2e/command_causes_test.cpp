// A command that cannot go on says why on its standard error, even where it keeps its exit code and prints
// nothing on its standard output.

#include <gmock/gmock.h>

#include "hypervisor/client/requests.h"
#include "support/hypervisor_process.h"
#include "system/command_line.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::HasSubstr;

constexpr char kNoTarget[] = "ERROR: No hypervisor named: give its socket port, or @host:port, after '";

TEST(CommandCauses, ACommandWithoutItsTargetNamesWhatIsMissing) {
  // "-q" first silences the standard output, so what remains was written on the standard error.
  for (const char* silence : {"", "-q"}) {
    for (const std::string command : {"graph", "usage", "settings", "freeze", "unfreeze", "secret",
                                      "addMonitoringUsers", "removeMonitoringUsers", "link"}) {
      Arguments arguments = {command};
      if (*silence) arguments.insert(arguments.begin(), silence);
      const Outcome outcome = runCommand(arguments);
      SCOPED_TRACE(joinCommandLine(arguments));
      EXPECT_EQ(outcome.exitCode, command == "link" ? 3 : 1);
      EXPECT_THAT(outcome.output, HasSubstr(kNoTarget + command + "'"));
    }
  }
}

TEST(CommandCauses, AStartWithAStrayWordNamesIt) {
  const ReservedPort port;
  const struct {
    Arguments arguments;
    std::string stray;
  } cases[] = {
      {{"start", port.Text(), "extra"}, "extra"},
      {{"-q", "start", port.Text(), "-detach", "4001", "more"}, "4001"},
      {{"start", "-listenOnWebSocket", "9000", port.Text()}, port.Text()},
      // A word of a relaunched command line may come from elsewhere, and forges no line of its own.
      {{"start", port.Text(), "a\nERROR: forged"}, "a\\nERROR: forged"},
  };
  for (const auto& [arguments, stray] : cases) {
    SCOPED_TRACE(joinCommandLine(arguments));
    const Outcome outcome = runCommand(arguments);
    EXPECT_EQ(outcome.exitCode, 14);
    EXPECT_THAT(outcome.output, HasSubstr("ERROR: Unexpected word '" + stray + "'"));
    EXPECT_FALSE(isListening(localAddress(port.Number())));
  }
}

TEST(CommandCauses, AStartOnAPortThatNoSocketHasSaysSo) {
  const TempDir folder;
  const std::string settings =
      folder.Write("s.json", R"({"hypervisorSettingsVersion":2,"network":{"socketPort":65536}})");
  for (const Arguments& arguments : {Arguments{"start", "70000"}, Arguments{"start", settings}}) {
    SCOPED_TRACE(joinCommandLine(arguments));
    const Outcome outcome = runCommand(arguments);
    EXPECT_EQ(outcome.exitCode, 19);
    EXPECT_THAT(outcome.output, HasSubstr("]: Numerical result out of range"));
  }
}

}  // namespace
}  // namespace QZ
