#include "cli/commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <string_view>

#include <qz/cli/qz_main.h>
#include <qz/core/environment.h>
#include <qz/log/log.h>

#include "core/revision.h"
#include "hypervisor/client/console.h"
#include "log/forwarders.h"

namespace QZ {
namespace {

struct Command {
  std::string_view name;
  int (*run)(const HypervisorCommandLine&);
  /// How many arguments it takes, its own name counted.
  std::size_t minArguments;
  std::size_t maxArguments;
  std::string_view usage;
};

constexpr std::size_t kAny = std::numeric_limits<std::size_t>::max();

/// In the order of the help text. Scripts read these texts, so their spelling stays as it is.
constexpr Command kCommands[] = {
    {"start", commandStart, 1, kAny,
     "start (socketPort|file) [-listenOnWebSocket [port]] [-linkWith hostname:port...] [-detach] [-p "
     "file] [-o file] [-privateIP 10.0.0.1] [-publicAddress 10.0.0.1] [-watchdog] [-deployCanary version] "
     "[-maxTries n]\n"
     "    Start a new Hypervisor process listening on a fixed socket port or using the settings from a "
     "file.\n"
     "    Options:\n"
     "      -listenOnWebSocket  The Hypervisor will listen on a websocket port.\n"
     "      -linkWith           Link the Hypervisor to the Hypervisor on hostname:port (the detach option "
     "is automatically set).\n"
     "      -detach             The Hypervisor will be launched in another process.\n"
     "      -p file             Write the pid of the process into the given file, the file is deleted "
     "when the Hypervisor stops.\n"
     "      -o file             Redirect the output into the given file.\n"
     "      -watchdog           Activate watchdog.\n"
     "      -deployCanary v     Deploy a Canary to prepare a rolling upgrade. v is the PodDef version.\n"
     "      -privateIP          Specify which IP will be used for socket connection.\n"
     "      -publicAddress      Specify which address will be used for websocket connection.\n"
     "      -maxTries n         Specify the maximum number of tries during link.\n"},
    {"restart", commandRestart, 1, kAny,
     "restart socketPort\n"
     "    Restart the current Hypervisor process with same configuration.\n"},
    {"stop", commandStop, 2, 7,
     "stop socketPort\n"
     "    Stop the Hypervisor listening on socketPort\n"
     "    Options:\n"
     "      -maintainProcess         The command will keep the QZHypervisor process alive.\n"
     "      -waitProcesses [timeout] The command will wait until all processes launch by the Hypervisor "
     "are terminated,\n"
     "                                if a timeout (in seconds) is specified, processes still running  at "
     "the end of it will be killed.\n"
     "      -delayedTimeout [timeout] The command will wait until all nodes are disconnected from other "
     "nodes,\n"
     "                                when the timeout (in seconds) expires all processes launched by the "
     "Hypervisor are terminated,\n"
     "                                the Hypervisor is stopped.\n"},
    {"stopIfNoNodes", commandStopIfNoNodes, 2, 5,
     "stopIfNoNodes socketPort\n"
     "    Stop the Hypervisor listening on socketPort only if there is no Nodes connected to it\n"
     "    Options:\n"
     "      -maintainProcess  The command will keep the QZHypervisor process alive.\n"
     "      -waitProcesses [timeout] The command will wait until all processes launch by the Hypervisor "
     "are terminated,\n"
     "                               if a timeout (in seconds) is specified, processes still running  at "
     "the end of it will be killed.\n"},
    {"listenOnWebSocket", commandListenOnWebSocket, 2, 2,
     "listenOnWebSocket socketPort\n"
     "    Target the Hypervisor listening on socketPort and make it listen on a websocket port.\n"
     "    The default websocket port is 2097. Launch the Hypervisor with settings from a file to "
     "overwrite this value.\n"},
    {"link", commandLink, 1, kAny,
     "link socketPort hostname:port [hostname:port ...] [-o file] [-maxTries n]\n"
     "    Link the Hypervisor listening on socketPort to the Hypervisor on hostname:port.\n"
     "    hostname can be a dns name or an ip, and port is the socket port where the distant hypervisor "
     "is listening.\n"
     "    You can provide a list of hostnames and ports.\n"
     "    Options:\n"
     "      -o file      Redirect the output into the given file.\n"
     "      -maxTries n  Specify the maximum number of tries during link.\n"},
    {"execute", commandExecute, 3, kAny,
     "execute socketPort [-showWindow] [-respawn] [-o file] executable [argument_1 argument_2 argument_3 "
     "...]\n"
     "    Target the Hypervisor listening on socketPort and make it execute a new process.\n"
     "    The optional list of arguments is used to start the executable.\n"
     "    Options:\n"
     "      -showWindow  Display the windows created by the process. By default, they are are hidden.\n"
     "      -respawn     When the process ends, if the return code is NOT zero, the Hypervisor will "
     "relaunch it with the same list of arguments.\n"
     "      -o file      Redirect the output into the given file.\n"},
    {"graph", commandGraph, 1, 2,
     "graph socketPort\n"
     "    Show the graph information of the Hypervisor listening on socketPort.\n"},
    {"usage", commandUsage, 1, 2,
     "usage socketPort\n"
     "    Show the usage information of the Hypervisor listening on socketPort.\n"},
    {"settings", commandSettings, 1, 2,
     "settings socketPort\n"
     "    Show the HypervisorSettings of the Hypervisor listening on socketPort.\n"},
    {"addProvisioning", commandAddProvisioning, 3, 5,
     "addProvisioning socketPort [-group groupName] file or addProvisioning @ip:socketPort [-group "
     "groupName] file \n"
     "    Add the pools listed in the file to the process provisioning pools of the Hypervisor listening "
     "on socketPort.\n"
     "    If -group is specified, addProvisioning will be sent to the hypervisors belonging to this group "
     "and only them.\n"},
    {"removeProvisioning", commandRemoveProvisioning, 3, 5,
     "removeProvisioning socketPort [-group groupName] pool or removeProvisioning @ip:socketPort [-group "
     "groupName] pool \n"
     "    Remove the given pool from the process provisioning pools of the Hypervisor listening on "
     "socketPort.\n"
     "    If -group is specified, removeProvisioning will be sent to the hypervisors belonging to this "
     "group and only them.\n"},
    {"killProcesses", commandKillProcesses, 4, kAny,
     "killProcesses socketPort -pool pool1 [pool2 ...]\n"
     "    Kill all the processes, on the local machine only, containing nodes from pools given as "
     "arguments\n"},
    {"transmit", commandTransmit, 4, 6,
     "transmit socketPort URI nodeWebPort\n"
     "    Transmit the URI to the Hypervisor listening on socketPort.\n"
     "    The targeted node has webPort equals to nodeWebPort.\n"},
    {"authentication", commandAuthentication, 1, kAny,
     "authentication [socketPort] [-port authNodePort]\n"
     "    Launch a Node that will perform the http request for the authentication\n"},
    {"probes", commandProbes, 1, kAny,
     "probes [socketPort]\n"
     "    Launch a Node that will collect user defined metrics\n"},
    {"grid", commandGrid, 1, kAny,
     "grid socketPort -set hostname:port [hostname:port ...]\n"
     "    Set the hypervisors participating to the grid.\n"
     "    hostname can be a dns name or an ip, and port is the socket port where the distant hypervisor "
     "is listening.\n"
     "    You can provide a list of hostnames and ports.\n"},
    {"elasticScalability", commandElasticScalability, 1, 4,
     "elasticScalability socketPort (-start|-stop|-status|-rollingUpgrade newVersion)\n"
     "    start : Start the Elastic Scalability process.\n"
     "    stop  : Stop the Elastic Scalability process.\n"
     "    status: Returns the status of the Elastic Scalability process.\n"
     "    rollingUpgrade: start the rolling upgrade for Elastic Scalability managed VMs. newVersion is "
     "the new Service Definition Version\n"},
    {"freeze", commandFreeze, 1, 2,
     "freeze socketPort\n"
     "    Freeze the Hypervisor listening on socketPort.\n"},
    {"unfreeze", commandUnfreeze, 1, 2,
     "unfreeze socketPort\n"
     "    Unfreeze the Hypervisor listening on socketPort.\n"},
    {"secret", commandSecret, 1, 4,
     "secret socketPort name key\n"
     "    Send the secret to the Hypervisor listening on socketPort.\n"},
    {"addMonitoringUsers", commandAddMonitoringUsers, 1, kAny,
     "addMonitoringUsers socketPort user1 [user2 ...]\n"
     "    Add users to the list of users that are allowed to use the monitoring webapp on this Hypervisor\n"},
    {"removeMonitoringUsers", commandRemoveMonitoringUsers, 1, kAny,
     "removeMonitoringUsers socketPort user1 [user2 ...]\n"
     "    Remove users from the list of users that are allowed to use the monitoring webapp on this "
     "Hypervisor\n"},
    {"help", commandHelp, 1, kAny,
     "help\n"
     "    Produce this help message.\n"},
};

std::string generalUsage() {
  std::string text = fmt::format("Build revision {}\nUsage:\n", kBuildRevision);
  for (const Command& command : kCommands) text += fmt::format("\n  QZHypervisor {}", command.usage);
  return text;
}

}  // namespace

int commandHelp(const HypervisorCommandLine&) {
  print(generalUsage());
  return ExitCode::kSuccess;
}

int dispatchCommand(const HypervisorCommandLine& line) {
  const std::string name = line.GetArg(0);
  const Command* command = std::ranges::find(kCommands, name, &Command::name);
  if (command == std::end(kCommands)) {
    print(fmt::format("ERROR: Unknown command: '{}'\n\n{}", name, generalUsage()));
    return ExitCode::kWrongUse;
  }
  const bool fits =
      line.GetArgCount() >= command->minArguments && line.GetArgCount() <= command->maxArguments;
  const int exitCode = fits ? command->run(line) : ExitCode::kShowUsage;
  if (exitCode >= 0) return exitCode;
  if (exitCode == ExitCode::kShowUsage)
    print(fmt::format("ERROR: Wrong number of arguments for '{}'\n", name));
  print(fmt::format("\nUsage:\n  QZHypervisor {}", command->usage));
  return ExitCode::kWrongUse;
}

}  // namespace QZ

int qzMain(int argc, char** argv) {
  using namespace QZ;
  const bool isBackgroundChild = isEnvSet(kDetachSeedVariable);
  const HypervisorCommandLine line({argv, argv + argc}, isBackgroundChild);
  if (line.IsQuiet()) silenceOutput();
  if (!isBackgroundChild) Log::qzHypervisorCommand(line.GetLoggedCommandLine());
  const int exitCode = dispatchCommand(line);
  Log::Finish();
  return exitCode;
}
