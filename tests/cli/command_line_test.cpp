#include "system/command_line.h"

#include <gmock/gmock.h>

#include <qz/cli/qz_main.h>

#include "cli/restart_command.h"
#include "cli/target.h"
#include "support/event_recorder.h"
#include "support/hypervisor_process.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

HypervisorCommandLine scan(const std::string& words, bool isBackgroundChild = false) {
  return {splitCommandLine("qz " + words), isBackgroundChild};
}

std::size_t countOf(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

TEST(CommandLine, GlobalOptionsAreNoArguments) {
  const auto line =
      scan(R"(-q start "my settings" -maxTries 5 -deployCanary 2.1 -watchdog -repair -q -port 7000)");
  EXPECT_THAT(line.GetArgsFrom(0), ElementsAre("start", "my settings", "-q"));
  EXPECT_EQ(line.GetCommandLine(),
            R"(qz -q start "my settings" -maxTries 5 -deployCanary 2.1 -watchdog -repair -q -port 7000)");
  EXPECT_TRUE(line.IsQuiet() && line.IsRepair());
  EXPECT_EQ(line.GetMaxTries(), 5);
  EXPECT_EQ(line.GetDeployCanary(), "2.1");
  EXPECT_EQ(line.GetPort(), 7000);

  const auto ignored = scan("restart 4000x -maxTries 0 -port -5 -maxTries", /*isBackgroundChild=*/true);
  EXPECT_THAT(ignored.GetArgsFrom(0), ElementsAre("start", "4000x"));
  EXPECT_EQ(ignored.GetMaxTries(), 20);
  EXPECT_EQ(ignored.GetPort(), -1);
  EXPECT_EQ(ignored.GetArgAsInt(1), 0);
  EXPECT_EQ(ignored.GetArgAsInt(2), -1);
}

TEST(CommandLine, CommandEventDoesNotHoldTheSecret) {
  const EventRecorder recorder;
  const ReservedPort closed;
  Arguments words = {"qz", "secret", closed.Text(), "name", "top", "-watchdog", "more"};
  std::vector<char*> argv;
  for (std::string& word : words) argv.push_back(word.data());
  EXPECT_EQ(qzMain(static_cast<int>(argv.size()), argv.data()), 1);
  EXPECT_THAT(recorder.Texts("qzHypervisorCommand"),
              ElementsAre("qzHypervisorCommand(qz secret " + closed.Text() + " name ** ** **)"));
}

TEST(CommandLine, HostPortListIsSortedAndEndsAtAnOption) {
  const HostPortList list = parseHostPortList(scan("link b:2 ws://localhost:2 z:1 :9 -o f"), 1, "10.0.0.1");
  std::vector<std::string> texts;
  for (const HypervisorAddress& address : list.addresses) texts.push_back(address.ToString());
  EXPECT_THAT(texts, ElementsAre("z:1", "10.0.0.1:2", "b:2"));
  EXPECT_EQ(list.end, 5u);
}

TEST(CommandLine, RestartEditsWholeWords) {
  const std::vector<HypervisorAddress> links = {{"h3", 4001, NodeUid::undefined}};
  EXPECT_EQ(makeRestartCommandLine("qz start 4000 -linkWith h1:4000 h2:4000 -p f", links),
            "qz start 4000 -p f -linkWith h3:4001 -retry");
  EXPECT_EQ(makeRestartCommandLine(R"(qz start "a -linkWith -retry.json")", {}),
            R"(qz start "a -linkWith -retry.json" -retry)");
  EXPECT_EQ(makeRestartCommandLine("qz start 1 -retry -linkWith h:1", {}), "qz start 1 -retry -detach");
}

TEST(CommandLine, WithoutACommandAllUsagesArePrinted) {
  const Outcome help = runCommand({"help"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_THAT(help.output,
              StartsWith("Build revision 428251126\nUsage:\n\n  QZHypervisor start (socketPort|file) "));
  EXPECT_EQ(countOf(help.output, "\n\n  QZHypervisor "), 24u);

  const Outcome none = runCommand({});
  EXPECT_EQ(none.exitCode, 1);
  EXPECT_EQ(none.output, "ERROR: Unknown command: ''\n\n" + help.output);
  EXPECT_EQ(runCommand({"-q", "help"}).output, "");
}

TEST(CommandLine, WrongUseGivesItsMessageAndExitCode) {
  const TempDir folder;
  const ReservedPort closed;
  const std::string port = closed.Text();
  const std::string settings = folder.Write("s.json", settingsOf());
  const std::string broken = folder.Write("broken.json", "{");
  const std::string nowhere = folder.Path("no/such");
  const struct {
    Arguments arguments;
    int exitCode;
    std::string message;
  } cases[] = {
      {{"listenOnWebSocket", port, "x"},
       1,
       "ERROR: Wrong number of arguments for 'listenOnWebSocket'\n\nUsage:\n  QZHypervisor listenOnWebSocket "
       "socketPort\n"},
      {{"stop"}, 1, "for 'stop'"},
      {{"killProcesses", port, "-x", "p"}, 1, "for 'killProcesses'"},
      {{"addProvisioning", port, "-group", "g"}, 1, "for 'addProvisioning'"},
      {{"elasticScalability", port, "-x"}, 1, "for 'elasticScalability'"},
      {{"elasticScalability", port, "-rollingUpgrade"}, 1, "for 'elasticScalability'"},
      {{"elasticScalability", port, "-rollingUpgrade", ""}, 1, "for 'elasticScalability'"},
      {{"graph"}, 1, ""},
      {{"graph", port}, 1, "ERROR: "},
      {{"graph", "ws://h:2097"}, 1, "ERROR: cannot connect to target hypervisor through websocket: \n"},
      {{"addProvisioning", port, nowhere}, 1, "ERROR: file not found: " + nowhere},
      {{"addProvisioning", port, broken}, 1, "ERROR: invalid file: " + broken},
      {{"removeProvisioning", port, "-group", "g", ""}, 1, "ERROR: empty pool name"},
      {{"grid", port, "-add", "a:1"}, 0, ""},
      {{"grid", port, "-set", "a:1", "b"}, 31, "ERROR: The 'hostname:port' argument is incorrect: 'b'"},
      {{"link", port, "a:1"}, 3, ""},
      {{"start", settings, "-o", nowhere}, 11, "ERROR: Impossible to redirect the output to " + nowhere},
      {{"start", broken, "-privateIP", ""}, 12, "ERROR: privateIP is empty"},
      {{"start", settings, "-publicAddress"}, 13, "ERROR: publicAddress is empty"},
      {{"start", "-listenOnWebSocket", "9000", "4000"}, 14, ""},
      {{"start", broken}, 15, "Parse error"},
      {{"start", port, "-listenOnWebSocket", port}, 16, "ERROR: Same Socket and WebSocket port"},
      {{"start", settings, "-p", nowhere}, 17, "Impossible to write pid file " + nowhere},
      {{"start", settings, "-linkWith", "-detach"}, 32, ""},
      {{"restart", port}, 21, ""},
      {{"restart", broken, "-detach"}, 23, "Parse error"},
  };
  for (const auto& [arguments, exitCode, message] : cases) {
    const Outcome outcome = runCommand(arguments);
    EXPECT_EQ(outcome.exitCode, exitCode) << joinCommandLine(arguments);
    EXPECT_THAT(outcome.output, HasSubstr(message)) << joinCommandLine(arguments);
  }
}

}  // namespace
}  // namespace QZ
