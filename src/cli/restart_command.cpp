#include "cli/restart_command.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>

#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/core/file_io.h>
#include <qz/core/json/jistream.h>
#include <qz/node/context.h>
#include <qz/system/files.h>

#include "cli/commands.h"
#include "cli/listening_sockets.h"
#include "cli/target.h"
#include "core/time_format.h"
#include "core/whole_number.h"
#include "hypervisor/client/console.h"
#include "hypervisor/hypervisor_core.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/forwarders.h"
#include "platform/process.h"
#include "system/command_line.h"
#include "system/network_information.h"
#include "system/process_registry.h"
#include "system/processes.h"
#include "transport/url.h"

namespace QZ {
namespace {

/// Gives a hypervisor that has accepted a stop the time to take leave of its grid and free its port.
void awaitClosedPort(const std::string& address) {
  constexpr int kPollMs = 20;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
  while (isListening(address) && std::chrono::steady_clock::now() < deadline) sleep(kPollMs);
}

std::vector<HypervisorAddress> readLinks(const std::string& graph) {
  JSON::JIStream document;
  document.Parse(graph);
  std::vector<HypervisorAddress> links;
  for (const JSON::JIStream& link : document.ReadObjects("links")) links.emplace_back().Read(link);
  return links;
}

/// True for a host that names this machine: a loopback name or one of its own addresses. No name is looked
/// up.
bool isThisMachine(const std::string& host) {
  if (host == "localhost" || host.starts_with("127.") || host == "::1") return true;
  const std::vector<std::string> addresses = getIPAddresses(/*all=*/true);
  return std::ranges::find(addresses, host) != addresses.end();
}

/// True for a command line that starts a hypervisor with this very program, as a launch would find it.
bool startsThisProgram(const std::string& commandLine) {
  const std::vector<std::string> words = splitCommandLine(commandLine);
  if (words.empty()) return false;
  const std::string command = HypervisorCommandLine(words, /*isBackgroundChild=*/false).GetArg(0);
  std::error_code error;
  const std::filesystem::path program = std::filesystem::canonical(findProgram(words.front()), error);
  const std::optional<std::string> own = Platform::programOf(Platform::ownPid());
  return (command == "start" || command == "restart") && !error && own && program == *own;
}

/// Why the port is not known to be ours, which any local user can listen on while our hypervisor is down;
/// nothing when every socket that listens on it belongs to this user, or when none does and `mayBeFree`.
std::optional<std::string> findStrangeListener(int port, bool mayBeFree) {
  const std::vector<SocketTableEntry> sockets = findListeningSockets(port);
  if (sockets.empty() && !mayBeFree) return fmt::format("Nothing listens on port {} of this machine", port);
  for (const SocketTableEntry& socket : sockets) {
    if (socket.owner != getuid()) {
      return fmt::format("The socket that listens on {}:{} belongs to user {}, not to this user {}",
                         socket.address, port, socket.owner, getuid());
    }
  }
  return std::nullopt;
}

bool refuseStrangeListener(int port, bool mayBeFree) {
  const std::optional<std::string> why = findStrangeListener(port, mayBeFree);
  if (why) printLine("ERROR: " + *why + ": its hypervisor is not restarted");
  return why.has_value();
}

/// "restart socketPort": the running hypervisor tells how it was started. Whatever answers at the address may
/// be a stranger's, so its answer runs only when it starts this program, and only on this machine.
int restartAsBefore(const HypervisorCommandLine& line) {
  if (const int wrong = checkTargetForm(line)) return wrong;
  const std::string target = getTargetAddress(line);
  if (!isThisMachine(parseUrl(target).host)) {
    printLine("ERROR: Only a hypervisor of this machine can be restarted: '" + target + "'");
    return ExitCode::kRefuseWithUsage;
  }
  // Asked both before and after the answer, which a stranger may give between two hypervisors.
  const int port = parseUrl(target).port;
  // Nothing that listens: the request fails as it always has.
  if (refuseStrangeListener(port, /*mayBeFree=*/true)) return ExitCode::kWrongUse;
  const Reply started = askTarget(line, makeMessage("restart"));
  // A hypervisor inside some other program has no command line, and must not be stopped for nothing.
  if (!started.Succeeded() || started.text.empty()) return ExitCode::kNoCommandLine;
  if (started.text == "RESTART IN PROGRESS") {
    printLine("Another restart is in progress.");
    return ExitCode::kRestartInProgress;
  }
  if (refuseStrangeListener(port, /*mayBeFree=*/false)) return ExitCode::kWrongUse;
  if (!startsThisProgram(started.text)) {
    printLine("ERROR: The hypervisor at '" + target + "' was not started by this QZHypervisor");
    return ExitCode::kRefuseWithUsage;
  }
  const Reply graph = askTarget(line, makeMessage("graph"));
  if (!graph.Succeeded()) return ExitCode::kNoGraph;

  if (sendStopRequest(target, {.flags = kStopForRestart}, Errors::kPrinted) == RequestResult::kDone)
    awaitClosedPort(target);
  const std::string commandLine = makeRestartCommandLine(started.text, readLinks(graph.text));
  return ProcessRegistry().Launch({.commandLine = commandLine, .flags = LaunchFlag::kWait}).GetExitCode();
}

/// The address of the hypervisor that a settings file describes.
std::optional<std::string> addressFromSettings(const std::string& path) {
  Context context;
  context.RegisterErrors(printAnswer);
  HypervisorSettingsImpl settings;
  if (!settings.LoadFromFile(path, context.GetImpl().get())) return std::nullopt;
  if (!settings.sslForSocket) return localAddress(settings.socketPort);
  return fmt::format("https://{}:{}", settings.privateIP, settings.socketPort);
}

/// The file name of a process's program; empty when there is no such process.
std::string programNameOf(int pid) {
  std::string path;
  getProcessName(pid, path);
  return path.substr(path.rfind('/') + 1);
}

void killPreviousHypervisor(const std::string& pidFile) {
  std::string text;
  if (!readFile(pidFile, text)) return;
  // The file may be stale, and its number since given to any other process.
  const int pid = parseWholeNumber(text);
  const std::string program = programNameOf(pid);
  if (pid == getPid() || program.empty() || program != programNameOf(getPid())) return;
  Log::qzError(fmt::format("Killing previous QZHypervisor with pid={}", pid));
  killProcess(pid);
}

struct StartFiles {
  std::string pidFile;
  std::string outputFile;
};

StartFiles findStartFiles(const HypervisorCommandLine& line) {
  StartFiles files;
  for (std::size_t i = 1; i < line.GetArgCount(); ++i) {
    const std::string word = line.GetArg(i);
    if (word == "-p") files.pidFile = line.GetArg(++i);
    if (word == "-o") files.outputFile = line.GetArg(++i);
  }
  return files;
}

/// "restart" with the arguments of a start command.
int restartAnew(const HypervisorCommandLine& line) {
  // Once the running hypervisor has stopped, a start that refuses its words would leave none.
  if (const int refused = checkStartArguments(line)) return refused;
  std::optional<std::string> target = getTargetAddress(line);
  if (fileExist(target->c_str())) target = addressFromSettings(*target);
  if (!target) return ExitCode::kInvalidRestartSettings;

  const int stopped = sendStopRequest(*target, parseStopOptions(line, kStopForRestart), Errors::kSilent);
  if (stopped == RequestResult::kDone) awaitClosedPort(*target);
  const StartFiles files = findStartFiles(line);
  killPreviousHypervisor(files.pidFile);

  const std::string suffix =
      formatTime(std::chrono::system_clock::now(), TimeZone::kLocal, 0, "_%Y-%m-%dT%H-%M-%S");
  for (const std::string& path : {files.pidFile, files.outputFile}) {
    if (fileExist(path.c_str())) std::rename(path.c_str(), (path + suffix).c_str());
  }
  return commandStart(line);
}

}  // namespace

std::string makeRestartCommandLine(const std::string& startCommandLine,
                                   const std::vector<HypervisorAddress>& links) {
  std::vector<std::string> words;
  bool wasLinked = false;
  bool inList = false;
  for (std::string& word : splitCommandLine(startCommandLine)) {
    if (word.starts_with('-')) inList = word == "-linkWith";
    wasLinked |= inList;
    if (!inList) words.push_back(std::move(word));
  }
  const auto require = [&](const char* option) {
    if (std::ranges::find(words, option) == words.end()) words.emplace_back(option);
  };
  if (!links.empty()) {
    words.emplace_back("-linkWith");
    for (const HypervisorAddress& link : links) words.push_back(link.ToString());
  } else if (wasLinked) {
    // "-linkWith" implied it, and the hypervisor has to stay in the background.
    require("-detach");
  }
  require("-retry");
  return joinCommandLine(words);
}

int commandRestart(const HypervisorCommandLine& line) {
  return line.GetArgCount() == 2 ? restartAsBefore(line) : restartAnew(line);
}

}  // namespace QZ
