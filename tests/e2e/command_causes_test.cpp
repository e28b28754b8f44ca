// A command that cannot go on says why on its standard error, even where it keeps its exit code and prints
// nothing on its standard output.

#include <gmock/gmock.h>

#include <iostream>

#include <qz/qz.h>

#include "hypervisor/client/requests.h"
#include "support/hypervisor_process.h"
#include "support/locations.h"
#include "system/command_line.h"

/// The client of the README, which prints what its context reports and exits with 0 once its node has
/// joined the hypervisor.
QZ_ROLE(ReadmeClient) {
  // The tests below run this role as a process of its own with a chosen environment, so its return
  // value arrives as the exit code and its printed errors as the output.
  struct Client : QZ::Node {
    Client() : Node("client") {}
    using Node::OnText;
    // Overriding one OnText hides the other overloads of the base class, which the
    // using-declaration brings back.
    QZ::ResultCode OnText(const QZ::StringView&, QZ::Channel&) override { return QZ::kOk; }
  };
  QZ::Context context;
  // Registered before the launch, so that a failure to join is already reported through it.
  context.RegisterErrors([](const QZ::StringView& prefix, const QZ::StringView& message) {
    std::cout << prefix << message << std::endl;
  });
  QZ::NodesLauncher launcher(context);
  return launcher.Launch(*new Client) ? 0 : 1;
}

namespace QZ {
namespace {

using namespace Testing;
using testing::HasSubstr;
using testing::Not;

// Ends inside an open quote: the name of the command and the closing quote are added where it is
// used.
constexpr char kNoTarget[] = "ERROR: No hypervisor named: give its socket port, or @host:port, after '";

TEST(CommandCauses, ACommandWithoutItsTargetNamesWhatIsMissing) {
  // "-q" first silences the standard output, so what remains was written on the standard error.
  for (const char* silence : {"", "-q"}) {
    for (const std::string command : {"graph", "usage", "settings", "freeze", "unfreeze", "secret",
                                      "addMonitoringUsers", "removeMonitoringUsers", "link"}) {
      Arguments arguments = {command};
      // An empty word would still be passed on as an argument, so it is left out. The option has
      // to stand before the command.
      if (*silence) arguments.insert(arguments.begin(), silence);
      const Outcome outcome = runCommand(arguments);
      SCOPED_TRACE(joinCommandLine(arguments));
      // A missing target gives 1, except for link, which has an exit code of its own.
      EXPECT_EQ(outcome.exitCode, command == "link" ? 3 : 1);
      EXPECT_THAT(outcome.output, HasSubstr(kNoTarget + command + "'"));
    }
  }
}

TEST(CommandCauses, AStartWithAStrayWordNamesIt) {
  const ReservedPort port;
  // The first word that fits nowhere is the one named. -detach takes no value, so 4001 is reported
  // rather than the later "more". The socket port has its place right after start; behind an
  // option and its value it counts as stray itself.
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
    // The refusal comes before any socket is opened, so nothing is left listening on the port.
    EXPECT_FALSE(isListening(localAddress(port.Number())));
  }
}

TEST(CommandCauses, AStartRefusesAPrivateAddressThatNamesNoHostAndNamesIt) {
  // A name that resolves, and an address, start as before.
  for (const char* address : {"localhost", "127.0.0.1", "::1"}) {
    SCOPED_TRACE(address);
    const HypervisorProcess hypervisor({.arguments = {"-privateIP", address}});
    // An answer to graph shows that the hypervisor came up with this address.
    EXPECT_EQ(hypervisor.Command("graph").exitCode, 0);
  }

  const ReservedPort port;
  for (const auto& [address, named] : {std::pair{"banana", "banana"},
                                       {"256.1.2.3", "256.1.2.3"},
                                       {"[banana]", "[banana]"},
                                       {"a\nERROR: forged", "a\\nERROR: forged"}}) {
    // Without a network of its own, the command asks no name server, and finds no name but those of the
    // machine's own files.
    const Arguments arguments = {"unshare",    "--net", binPath("QZHypervisor"), "start", port.Text(),
                                 "-privateIP", address};
    SCOPED_TRACE(joinCommandLine(arguments));
    const Outcome outcome = run(arguments);
    // Output that begins with the name of unshare comes from that tool, not from the hypervisor:
    // the start was not reached, so there is nothing to check. The skip leaves the whole test, not
    // just this case.
    if (outcome.output.starts_with("unshare: "))
      GTEST_SKIP() << "needs the right to make a network namespace";
    EXPECT_EQ(outcome.exitCode, 12);
    // Compares the entire output, so a second line made from the address would fail here.
    EXPECT_EQ(outcome.output, "ERROR: privateIP '" + std::string(named) +
                                  "' is neither an IP address nor a host name that resolves\n");
  }
}

TEST(CommandCauses, AClientWithoutTheHypervisorsPortIsToldWhatToSet) {
  // A variable that is set but empty counts as not set, and the address then shows -1 as its port.
  // Any other text is repeated as it was given, both in the address and in the explanation.
  const struct {
    std::string value;
    std::string cause;
  } cases[] = {
      {"", "No Hypervisor was found listening on 127.0.0.1:-1: QZ_HYPERVISOR_PORT is not set; it must hold"},
      {"abc",
       "No Hypervisor was found listening on 127.0.0.1:abc: QZ_HYPERVISOR_PORT is 'abc'; it must hold"},
  };
  for (const auto& [value, cause] : cases) {
    SCOPED_TRACE("QZ_HYPERVISOR_PORT=" + value);
    const Outcome outcome = run(role("ReadmeClient"), {{"QZ_HYPERVISOR_PORT", value}});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.output, HasSubstr(cause));
    EXPECT_THAT(outcome.output, HasSubstr("the socket port that 'QZHypervisor start' printed"));
  }
  // A URL that the context does not take, or a "hostname:port", is told which URLs it takes.
  const HypervisorProcess running;
  const std::string port = std::to_string(running.Port());
  for (const std::string& value :
       {"ws://127.0.0.1:" + port, "tcp://127.0.0.1:" + port, "127.0.0.1:" + port}) {
    SCOPED_TRACE("QZ_HYPERVISOR_PORT=" + value);
    const Outcome outcome = run(role("ReadmeClient"), {{"QZ_HYPERVISOR_PORT", value}});
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.output, HasSubstr("QZ_HYPERVISOR_PORT is '" + value + "'; it must hold"));
    EXPECT_THAT(outcome.output, HasSubstr("or the hypervisor's URL, as in http://127.0.0.1:41234"));
  }
  EXPECT_EQ(run(role("ReadmeClient"), {{"QZ_HYPERVISOR_PORT", "http://127.0.0.1:" + port}}).exitCode, 0);
  // A URL without a port means the port of its scheme, which is said when nobody answers there.
  if (!isListening("127.0.0.1:80")) {
    // Left out where something already listens on port 80, because the client would then reach
    // that server and fail in another way, if at all.
    const Outcome portless = run(role("ReadmeClient"), {{"QZ_HYPERVISOR_PORT", "http://127.0.0.1"}});
    EXPECT_EQ(portless.exitCode, 1);
    EXPECT_THAT(portless.output, HasSubstr("No Hypervisor was found listening on http://127.0.0.1: "
                                           "QZ_HYPERVISOR_PORT 'http://127.0.0.1' names no port, so port 80 "
                                           "was tried"));
  }

  // A port where nobody listens is named, and that is all there is to say.
  const ReservedPort closed;
  const Outcome unanswered = run(role("ReadmeClient"), {{"QZ_HYPERVISOR_PORT", closed.Text()}});
  EXPECT_EQ(unanswered.exitCode, 1);
  // The match includes the end of the output, so advice about the variable after the port would
  // fail. The value has the right form here, and only the listener is missing.
  EXPECT_THAT(unanswered.output,
              testing::EndsWith("No Hypervisor was found listening on 127.0.0.1:" + closed.Text() + "\n"));

  const HypervisorProcess hypervisor;
  const Outcome joined = run(role("ReadmeClient"), hypervisor.ClientVariables());
  EXPECT_EQ(joined.exitCode, 0);
  // A client that joins gets no advice about the variable.
  EXPECT_THAT(joined.output, Not(HasSubstr("QZ_HYPERVISOR_PORT")));
}

TEST(CommandCauses, WrongArgumentsOfARequestAreRefusedAsTheReferenceSays) {
  // It runs throughout, so a refusal comes from the words of the command and not from a missing
  // hypervisor.
  const HypervisorProcess hypervisor;
  const std::string port = std::to_string(hypervisor.Port());
  // The expected text is matched as a part of the output. A line that ends in a line break must be
  // the complete usage line; one without it, as for addMonitoringUsers, gives only its beginning.
  const auto usage = [](const std::string& command, const std::string& line) {
    return "ERROR: Wrong number of arguments for '" + command + "'\n\nUsage:\n  QZHypervisor " + line;
  };
  // The word is quoted as it was typed, with a leading @ if it had one.
  const auto incorrect = [](const std::string& word) {
    return "ERROR: The 'hostname:port' argument is incorrect: '" + word + "'\n";
  };
  // A wrong number of words gives 1 and a malformed address gives 31. secret takes exactly a name
  // and a key, so none, one and three words are all refused. For addresses, 70000 is above the
  // highest port, 65535, "a:0" has port 0, a port followed by x is not cut down to its digits, and
  // ":port" has no host. For link and grid the target itself is right, and a later address is the
  // wrong one.
  const struct {
    Arguments arguments;
    int exitCode;
    std::string message;
  } cases[] = {
      {{"graph", port, "extra"}, 1, usage("graph", "graph socketPort\n")},
      {{"usage", port, "extra"}, 1, usage("usage", "usage socketPort\n")},
      {{"settings", port, "extra"}, 1, usage("settings", "settings socketPort\n")},
      {{"freeze", port, "extra"}, 1, usage("freeze", "freeze socketPort\n")},
      {{"unfreeze", port, "extra"}, 1, usage("unfreeze", "unfreeze socketPort\n")},
      {{"secret", port, "name"}, 1, usage("secret", "secret socketPort name key\n")},
      {{"secret", port}, 1, usage("secret", "secret socketPort name key\n")},
      {{"secret", port, "name", "key", "extra"}, 1, usage("secret", "secret socketPort name key\n")},
      {{"addMonitoringUsers", port}, 1, usage("addMonitoringUsers", "addMonitoringUsers socketPort user1")},
      {{"removeMonitoringUsers", port},
       1,
       usage("removeMonitoringUsers", "removeMonitoringUsers socketPort user1")},
      {{"addProvisioning", port, "pools.json", "extra"}, 1, usage("addProvisioning", "addProvisioning")},
      {{"removeProvisioning", port, "pool", "extra"}, 1, usage("removeProvisioning", "removeProvisioning")},
      {{"elasticScalability", port, "-status", "extra"},
       1,
       usage("elasticScalability", "elasticScalability socketPort")},
      {{"graph", "127.0.0.1:abc"}, 31, incorrect("127.0.0.1:abc")},
      {{"graph", "@127.0.0.1:abc"}, 31, incorrect("@127.0.0.1:abc")},
      {{"graph", "127.0.0.1:" + port + "x"}, 31, incorrect("127.0.0.1:" + port + "x")},
      {{"graph", "127.0.0.1:70000"}, 31, incorrect("127.0.0.1:70000")},
      {{"graph", "70000"}, 31, incorrect("70000")},
      {{"graph", port + "x"}, 31, incorrect(port + "x")},
      {{"settings", ":" + port}, 31, incorrect(":" + port)},
      {{"stop", "127.0.0.1:abc"}, 31, incorrect("127.0.0.1:abc")},
      {{"link", port, "127.0.0.1:abc"}, 31, incorrect("127.0.0.1:abc")},
      {{"grid", port, "-set", "a:0"}, 31, incorrect("a:0")},
      {{"restart", "70000"}, 31, incorrect("70000")},
      {{"restart", "127.0.0.1:abc"}, 31, incorrect("127.0.0.1:abc")},
  };
  for (const auto& [arguments, exitCode, message] : cases) {
    SCOPED_TRACE(joinCommandLine(arguments));
    const Outcome outcome = runCommand(arguments);
    EXPECT_EQ(outcome.exitCode, exitCode);
    EXPECT_THAT(outcome.output, HasSubstr(message));
  }
  // The right forms still reach it.
  for (const Arguments& arguments : {Arguments{"graph", port}, Arguments{"graph", "127.0.0.1:" + port},
                                     Arguments{"graph", "@localhost:" + port}}) {
    // A bare port, host:port and @host:port all lead to the same hypervisor.
    SCOPED_TRACE(joinCommandLine(arguments));
    EXPECT_EQ(runCommand(arguments).exitCode, 0);
  }
}

TEST(CommandCauses, AStopWithAWordThatIsNoneOfItsOptionsStopsNothing) {
  const HypervisorProcess hypervisor;
  const std::string port = std::to_string(hypervisor.Port());
  // Builds the whole message including the usage, which names the command that was given, so stop
  // and stopIfNoNodes differ in two places.
  const auto unexpected = [](const std::string& word, const std::string& command) {
    return "ERROR: Unexpected word '" + word + "': '" + command +
           "' takes -maintainProcess, -waitProcesses [seconds] and -delayedTimeout [seconds]\n\nUsage:\n"
           "  QZHypervisor " +
           command + " socketPort\n";
  };
  // Names of options are case-sensitive, so -waitprocesses is an unexpected word. After
  // -waitProcesses, a word that starts with a dash is not taken as its value: -5 is reported as
  // unexpected, while abc is taken and refused as no number. 1.5 is refused too, as only whole
  // seconds count.
  const struct {
    Arguments arguments;
    std::string cause;
  } cases[] = {
      {{"stop", port, "extra"}, unexpected("extra", "stop")},
      {{"stop", port, "-waitprocesses"}, unexpected("-waitprocesses", "stop")},
      {{"stop", port, "-waitProcesses", "-5"}, unexpected("-5", "stop")},
      {{"stop", port, "-waitProcesses", "abc"},
       "ERROR: -waitProcesses takes a number of seconds, not 'abc'\n"},
      {{"stop", port, "-delayedTimeout", "1.5"},
       "ERROR: -delayedTimeout takes a number of seconds, not '1.5'\n"},
      {{"stopIfNoNodes", port, "-maintainProcess", "-x"}, unexpected("-x", "stopIfNoNodes")},
  };
  for (const auto& [arguments, cause] : cases) {
    SCOPED_TRACE(joinCommandLine(arguments));
    const Outcome outcome = runCommand(arguments);
    EXPECT_EQ(outcome.exitCode, 1);
    // Matched from the first byte, so nothing may be printed before the cause.
    EXPECT_THAT(outcome.output, testing::StartsWith(cause));
    // All cases share one hypervisor, so it must still answer after each refusal.
    EXPECT_EQ(hypervisor.Command("graph").exitCode, 0);
  }
  // Its options and their time-outs still stop it.
  EXPECT_EQ(hypervisor.Command("stop", {"-waitProcesses", "20"}).exitCode, 0);
  // Looked up as soon as the command has returned, so the port must be closed by then. This stop
  // comes last because it ends the hypervisor that the cases need.
  EXPECT_FALSE(isListening(hypervisor.Address()));
}

TEST(CommandCauses, AnEmptyListOfHostPortsSaysSo) {
  const HypervisorProcess hypervisor;
  const std::string port = std::to_string(hypervisor.Port());
  // Meant for the start commands, which must fail before they listen on it.
  const ReservedPort free;
  // The cases add a std::string to it because two character arrays cannot be joined with +.
  constexpr char kEmpty[] = "ERROR: The list of 'hostname:port' arguments is empty";
  // An option ends the list, so "-o" and "-detach" are not read as hosts. Words without a host are
  // dropped from the list and named after the message, with "names" for one and "name" for
  // several. As the target of a command, the same form is refused with 31 instead, as ":port" is
  // for settings above.
  const struct {
    Arguments arguments;
    std::string cause;
  } cases[] = {
      {{"link", port}, kEmpty + std::string("\n")},
      {{"-q", "link", port, "-o", "out"}, kEmpty + std::string("\n")},
      {{"link", port, ":80"}, kEmpty + std::string(": ':80' names no host\n")},
      {{"grid", port, "-set"}, kEmpty + std::string("\n")},
      {{"grid", port, "-set", ":1", ":2"}, kEmpty + std::string(": ':1', ':2' name no host\n")},
      {{"start", free.Text(), "-linkWith"}, kEmpty + std::string("\n")},
      {{"-q", "start", free.Text(), "-linkWith", "-detach"}, kEmpty + std::string("\n")},
  };
  for (const auto& [arguments, cause] : cases) {
    SCOPED_TRACE(joinCommandLine(arguments));
    const Outcome outcome = runCommand(arguments);
    EXPECT_EQ(outcome.exitCode, 32);
    EXPECT_THAT(outcome.output, testing::EndsWith(cause));
  }
  EXPECT_FALSE(isListening(localAddress(free.Number())));
  // Neither link nor grid may leave a link behind when it fails.
  EXPECT_THAT(hypervisor.Graph().ReadObjects("links"), testing::IsEmpty());
}

TEST(CommandCauses, ARestartWhoseStartWouldFailStopsNothing) {
  const ReservedPort port;
  // Started on the known port, so that the words of each restart name a hypervisor that is running
  // and could be stopped.
  const HypervisorProcess hypervisor({.port = port.Number()});
  // The codes are those of a failing start: 14 for a stray word, 12 for privateIP, 31 for a
  // malformed address and 32 for an empty list. The WebSocket case gives the port of the
  // hypervisor itself, so both ports are the same and the result is 16.
  const struct {
    Arguments arguments;
    int exitCode;
    std::string cause;
  } cases[] = {
      {{"restart", port.Text(), "extra"}, 14, "ERROR: Unexpected word 'extra'"},
      {{"restart", port.Text(), "-listenOnWebSocket", port.Text()},
       16,
       "ERROR: Same Socket and WebSocket port"},
      {{"restart", port.Text(), "-privateIP", ""}, 12, "ERROR: privateIP is empty"},
      {{"restart", port.Text(), "-publicAddress", ""}, 13, "ERROR: publicAddress is empty"},
      {{"restart", port.Text(), "-linkWith", "127.0.0.1:abc"}, 31, "argument is incorrect: '127.0.0.1:abc'"},
      {{"restart", port.Text(), "-linkWith"}, 32, "arguments is empty"},
  };
  for (const auto& [arguments, exitCode, cause] : cases) {
    SCOPED_TRACE(joinCommandLine(arguments));
    const Outcome outcome = runCommand(arguments);
    EXPECT_EQ(outcome.exitCode, exitCode);
    EXPECT_THAT(outcome.output, HasSubstr(cause));
    // The arguments of the new start must be checked before the old hypervisor is stopped. Were it
    // the other way round, this graph would find nobody.
    EXPECT_EQ(hypervisor.Command("graph").exitCode, 0);
  }
}

TEST(CommandCauses, AStartOnAPortThatNoSocketHasSaysSo) {
  const TempDir folder;
  // 65536 is one more than a 16-bit port can hold, so the settings file meets the same limit as
  // 70000 on the command line.
  const std::string settings =
      folder.Write("s.json", R"({"hypervisorSettingsVersion":2,"network":{"socketPort":65536}})");
  for (const Arguments& arguments : {Arguments{"start", "70000"}, Arguments{"start", settings}}) {
    SCOPED_TRACE(joinCommandLine(arguments));
    const Outcome outcome = runCommand(arguments);
    // As the target of graph or restart, 70000 is a malformed address and gives 31. Here it is the
    // port to open, and the failure is reported as one of listening, with 19.
    EXPECT_EQ(outcome.exitCode, 19);
    // This is the text that the C library of Linux has for ERANGE. The match starts at the closing
    // bracket, so what stands inside the brackets is left open.
    EXPECT_THAT(outcome.output, HasSubstr("]: Numerical result out of range"));
  }
}

}  // namespace
}  // namespace QZ
