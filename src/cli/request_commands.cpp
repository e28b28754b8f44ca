// The commands that carry one request to a running hypervisor.

#include <algorithm>
#include <limits>

#include <qz/core/environment.h>
#include <qz/core/json/jistream.h>
#include <qz/engine/stop_options.h>
#include <qz/system/files.h>

#include "cli/commands.h"
#include "cli/target.h"
#include "core/json/member_rules.h"
#include "hypervisor/client/console.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/settings/settings_reader.h"
#include "hypervisor/settings/usage_statistics.h"
#include "system/process_registry.h"

namespace QZ {
namespace {

constexpr std::size_t kAnyNumber = std::numeric_limits<std::size_t>::max();

/// The arguments "socketPort [-group groupName] subject".
struct GroupedArgument {
  std::string group;
  std::string subject;
};

std::optional<GroupedArgument> parseGroupedArgument(const HypervisorCommandLine& line) {
  const bool grouped = line.GetArg(2) == "-group";
  if (line.GetArgCount() != (grouped ? 5 : 3)) return std::nullopt;
  return grouped ? GroupedArgument{line.GetArg(3), line.GetArg(4)} : GroupedArgument{"", line.GetArg(2)};
}

/// Whether a command whose target comes first has the arguments that follow it: a command given nothing at
/// all still runs, to say that its target is missing.
bool hasArgumentsAfterTarget(const HypervisorCommandLine& line, std::size_t least, std::size_t most) {
  if (line.GetArgCount() < 2) return true;
  const std::size_t after = line.GetArgCount() - 2;
  return after >= least && after <= most;
}

/// The "execute" request for "socketPort [-showWindow] [-respawn] [-o file] executable [arguments...]".
/// Options count only in the two positions after the target; later words belong to the program.
JSON::JOStream makeExecuteRequest(const HypervisorCommandLine& line) {
  constexpr std::size_t kLastOptionPosition = 3;
  std::uint32_t flags = 0;
  std::string outputFile;
  std::size_t next = 2;
  for (; next <= kLastOptionPosition; ++next) {
    const std::string word = line.GetArg(next);
    if (word == "-showWindow") {
      flags |= LaunchFlag::kShowWindow;
    } else if (word == "-respawn") {
      flags |= LaunchFlag::kRespawn;
    } else if (word == "-o") {
      outputFile = line.GetArg(++next);
    } else {
      break;
    }
  }
  JSON::JOStream request = makeMessage("execute");
  request.Add("executable", line.JoinArgsFrom(next)).Add("filename", outputFile).Add("flags", flags);
  return request;
}

/// Why the members of a provisioning file are not what "addProvisioning" carries; nothing when they are.
std::optional<std::string> checkProvisioningFile(const JSON::JIStream& file) {
  using enum JSON::ValueKind;
  if (file.Exist("processProvisioning") || file.Exist("hypervisorSettingsVersion"))
    return R"(this is a whole settings file; give its pools alone, as {"pools": [...]})";
  if (file.Exist("names") && !file.Exist("pools"))
    return R"(this is a single pool object; put it in {"pools": [...]})";
  // The request's own name replaces a "_" of the file.
  constexpr std::string_view kFileKeys[] = {"pools", "group", "$schema", "_"};
  for (const JSON::Member& member : JSON::listMembers(file)) {
    if (std::ranges::count(kFileKeys, member.name) == 0)
      return "Unknown key: " + member.name + R"( (a provisioning file holds "pools" and may name a "group"))";
    if (member.name == "pools" && member.kind != kObjects && !member.IsEmptyArray())
      return R"("pools" must be an array of pool objects, not )" + std::string(describeKind(member.kind));
  }
  if (!file.Exist("pools")) return R"(no "pools": give the pools to add, as {"pools": [...]})";
  return std::nullopt;
}

int refuse(const std::string& reason) {
  printLine("ERROR: " + reason);
  return ExitCode::kWrongUse;
}

}  // namespace

int commandStop(const HypervisorCommandLine& line) {
  if (const int wrong = checkTargetForm(line)) return wrong;
  // A stop cannot be taken back, so one whose words were mistyped is not sent.
  if (const int wrong = checkStopWords(line)) return wrong;
  return sendStopRequest(getTargetAddress(line), parseStopOptions(line, 0), Errors::kPrinted);
}

int commandStopIfNoNodes(const HypervisorCommandLine& line) {
  if (const int wrong = checkTargetForm(line)) return wrong;
  if (const int wrong = checkStopWords(line)) return wrong;
  return sendStopRequest(getTargetAddress(line), parseStopOptions(line, StopOptions::kOnlyIfNoNodes),
                         Errors::kPrinted);
}

int commandListenOnWebSocket(const HypervisorCommandLine& line) {
  return sendToTarget(line, makeMessage("listenOnWebSocket").Add("answer", true));
}

int commandExecute(const HypervisorCommandLine& line) {
  if (isEnvSet("QZ_NODE_INDEX")) {
    sendToTarget(line, makeMessage("publishError")
                           .Add("fromController", true)
                           .Add("message", "Do not call QZHypervisor inside process provisioning"));
    return ExitCode::kWrongUse;
  }
  return sendToTarget(line, makeExecuteRequest(line).Add("answer", true));
}

int commandGraph(const HypervisorCommandLine& line) { return sendToTarget(line, makeMessage("graph")); }

int commandUsage(const HypervisorCommandLine& line) {
  return sendToTarget(line, makeMessage("usage?").Add("mode", UsageStatistics::kCumulativeUsage));
}

int commandSettings(const HypervisorCommandLine& line) {
  return sendToTarget(line, makeMessage("settings?"));
}

int commandAddProvisioning(const HypervisorCommandLine& line) {
  const auto file = parseGroupedArgument(line);
  if (!file) return ExitCode::kShowUsage;
  if (!fileExist(file->subject.c_str())) return refuse("file not found: " + file->subject);
  JSON::JIStream provisioning;
  if (!provisioning.ParseFile(file->subject)) return refuse("invalid file: " + file->subject);
  if (const auto problem = checkProvisioningFile(provisioning))
    return refuse("invalid file: " + file->subject + ": " + *problem);
  const SocketTarget target = getSocketTarget(line);
  return target ? requestAddProvisioning(target.address, JSON::JOStream(provisioning), file->group)
                : target.failure;
}

int commandRemoveProvisioning(const HypervisorCommandLine& line) {
  const auto pool = parseGroupedArgument(line);
  if (!pool) return ExitCode::kShowUsage;
  const SocketTarget target = getSocketTarget(line);
  return target ? requestRemoveProvisioning(target.address, pool->subject, pool->group) : target.failure;
}

int commandKillProcesses(const HypervisorCommandLine& line) {
  if (line.GetArg(2) != "-pool") return ExitCode::kShowUsage;
  return sendToTarget(line, makeMessage("killProcesses").Add("pools", line.GetArgsFrom(3)));
}

int commandTransmit(const HypervisorCommandLine& line) {
  JSON::JOStream request =
      makeMessage("transmit").Add("url", line.GetArg(2)).Add("port", line.GetArgAsInt(3));
  if (line.GetArgCount() > 4) request.Add("rc", line.GetArgAsInt(4));
  if (line.GetArgCount() > 5) request.Add("privateIP", line.GetArg(5));
  return sendToTarget(line, request);
}

int commandGrid(const HypervisorCommandLine& line) {
  const std::string action = line.GetArg(2);
  // Accepted for the scripts that give them; only "-set" changes the grid.
  if (action == "-add" || action == "-remove") return ExitCode::kSuccess;
  if (action != "-set") return ExitCode::kShowUsage;
  const HostPortList list = parseHostPortList(line, 3);
  if (list.exitCode != ExitCode::kSuccess) return list.exitCode;
  return sendToTarget(line, makeMessage("grid").Add("set", describeAddresses(list.addresses)));
}

int commandElasticScalability(const HypervisorCommandLine& line) {
  const std::string action = line.GetArg(2);
  JSON::JOStream request = makeMessage("elasticScalability").Add("action", action);
  if (action == "-rollingUpgrade") {
    // Every machine differs from an empty version: a forgotten one would replace them all.
    const std::string newVersion = line.GetArg(3);
    if (newVersion.empty()) return ExitCode::kShowUsage;
    request.Add("newPodDefVersion", newVersion);
  } else if ((action != "-start" && action != "-stop" && action != "-status") || line.GetArgCount() > 3) {
    return ExitCode::kShowUsage;
  }
  return sendToTarget(line, request);
}

int commandFreeze(const HypervisorCommandLine& line) {
  return sendToTarget(line, makeMessage("freeze").Add("status", true));
}

int commandUnfreeze(const HypervisorCommandLine& line) {
  return sendToTarget(line, makeMessage("freeze").Add("status", false));
}

int commandSecret(const HypervisorCommandLine& line) {
  // A secret without its key would replace the one that the hypervisor holds with an empty one.
  if (!hasArgumentsAfterTarget(line, 2, 2)) return ExitCode::kShowUsage;
  return sendToTarget(line, makeMessage("secret!").Add("name", line.GetArg(2)).Add("key", line.GetArg(3)));
}

int commandAddMonitoringUsers(const HypervisorCommandLine& line) {
  if (!hasArgumentsAfterTarget(line, 1, kAnyNumber)) return ExitCode::kShowUsage;
  const SocketTarget target = getSocketTarget(line);
  return target ? requestAddMonitoringUsers(target.address, line.GetArgsFrom(2)) : target.failure;
}

int commandRemoveMonitoringUsers(const HypervisorCommandLine& line) {
  if (!hasArgumentsAfterTarget(line, 1, kAnyNumber)) return ExitCode::kShowUsage;
  const SocketTarget target = getSocketTarget(line);
  return target ? requestRemoveMonitoringUsers(target.address, line.GetArgsFrom(2)) : target.failure;
}

}  // namespace QZ
