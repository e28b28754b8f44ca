#include "cli/target.h"

#include <fmt/format.h>

#include <algorithm>

#include <qz/engine/stop_options.h>

#include "cli/commands.h"
#include "core/printable.h"
#include "core/whole_number.h"
#include "hypervisor/client/console.h"
#include "hypervisor/grid/grid_peer.h"
#include "transport/url.h"

namespace QZ {
namespace {

constexpr int kLastPort = 65535;

int refuseHostPort(const std::string& word) {
  printLine("ERROR: The 'hostname:port' argument is incorrect: '" + printable(word) + "'");
  return ExitCode::kWrongHostPort;
}

}  // namespace

std::string getTargetAddress(const HypervisorCommandLine& line) {
  if (const int port = line.GetArgAsInt(1); port >= 1) return localAddress(port);
  const std::string address = line.GetArg(1);
  // The help text writes an address as "@ip:socketPort".
  return address.starts_with('@') ? address.substr(1) : address;
}

bool isHostPort(std::string_view word) {
  for (const std::string_view scheme : {"ws://", "wss://", "http://", "https://"}) {
    if (word.starts_with(scheme)) {
      word.remove_prefix(scheme.size());
      break;
    }
  }
  const std::string_view authority = word.substr(0, word.find('/'));
  const std::size_t colon = authority.find(':');
  if (colon == 0 || colon == std::string_view::npos) return false;
  const int port = parseStrictInt(std::string(authority.substr(colon + 1)));
  return port >= 1 && port <= kLastPort;
}

int checkTargetForm(const HypervisorCommandLine& line) {
  if (line.GetArgCount() < 2 || isHostPort(getTargetAddress(line))) return ExitCode::kSuccess;
  return refuseHostPort(line.GetArg(1));
}

SocketTarget getSocketTarget(const HypervisorCommandLine& line) {
  std::string address = getTargetAddress(line);
  if (address.starts_with("ws://") || address.starts_with("wss://")) {
    printLine("ERROR: cannot connect to target hypervisor through websocket: ");
    return {.failure = ExitCode::kWrongUse};
  }
  if (address.empty()) {
    printErrorLine("ERROR: No hypervisor named: give its socket port, or @host:port, after '" +
                   line.GetArg(0) + "'");
    return {.failure = ExitCode::kWrongUse};
  }
  if (const int wrong = checkTargetForm(line)) return {.failure = wrong};
  return {.address = std::move(address)};
}

int sendToTarget(const HypervisorCommandLine& line, const JSON::JOStream& request) {
  const SocketTarget target = getSocketTarget(line);
  return target ? sendRequest(target.address, request) : target.failure;
}

Reply askTarget(const HypervisorCommandLine& line, const JSON::JOStream& request) {
  const SocketTarget target = getSocketTarget(line);
  return target ? askHypervisor(target.address, request) : Reply();
}

int parseStrictInt(const std::string& text) {
  const int number = parseWholeNumber(text);
  return std::to_string(number) == text ? number : -1;
}

HostPortList parseHostPortList(const HypervisorCommandLine& line, std::size_t first,
                               const std::string& privateAddress) {
  HostPortList list;
  std::vector<std::string> hostless;
  for (list.end = first; list.end < line.GetArgCount(); ++list.end) {
    const std::string word = line.GetArg(list.end);
    if (word.starts_with('-')) break;
    // A word without a host name names nobody, and is passed over.
    if (!word.starts_with(':') && !isHostPort(word)) {
      list.exitCode = refuseHostPort(word);
      return list;
    }
    Url url = parseUrl(word);
    if (!privateAddress.empty() && isLoopbackName(url.host)) url.host = privateAddress;
    if (url.host.empty()) {
      hostless.push_back("'" + printable(word) + "'");
    } else {
      list.addresses.emplace_back(url.host, url.port, NodeUid::undefined);
    }
  }
  std::sort(list.addresses.begin(), list.addresses.end());
  if (!list.addresses.empty()) return list;
  // The exit code alone would leave the command silent.
  std::string why = "ERROR: The list of 'hostname:port' arguments is empty";
  if (!hostless.empty())
    why += fmt::format(": {} name{} no host", fmt::join(hostless, ", "), hostless.size() == 1 ? "s" : "");
  printErrorLine(why);
  list.exitCode = ExitCode::kNoHostPort;
  return list;
}

std::vector<JSON::JOStream> describeAddresses(const std::vector<HypervisorAddress>& addresses) {
  std::vector<JSON::JOStream> objects;
  objects.reserve(addresses.size());
  for (const HypervisorAddress& address : addresses) objects.push_back(toJson(address));
  return objects;
}

int checkStopWords(const HypervisorCommandLine& line) {
  for (std::size_t i = 2; i < line.GetArgCount(); ++i) {
    const std::string word = line.GetArg(i);
    if (word == "-maintainProcess") continue;
    if (word != "-waitProcesses" && word != "-delayedTimeout") {
      printLine(
          fmt::format("ERROR: Unexpected word '{}': '{}' takes -maintainProcess, -waitProcesses [seconds] "
                      "and -delayedTimeout [seconds]",
                      printable(word), line.GetArg(0)));
      return ExitCode::kRefuseWithUsage;
    }
    const std::string value = line.GetArg(i + 1);
    if (value.empty() || value.starts_with('-')) continue;
    if (parseStrictInt(value) < 0) {
      printLine(fmt::format("ERROR: {} takes a number of seconds, not '{}'", word, printable(value)));
      return ExitCode::kRefuseWithUsage;
    }
    ++i;
  }
  return ExitCode::kSuccess;
}

StopRequest parseStopOptions(const HypervisorCommandLine& line, std::uint32_t flags) {
  constexpr std::size_t kLastPosition = 6;
  StopRequest stop{.flags = flags};
  for (std::size_t i = 2; i <= kLastPosition; ++i) {
    const std::string word = line.GetArg(i);
    // A time-out is optional, and anything else that follows reads as 0 seconds.
    const auto seconds = parseWholeNumber<std::uint32_t>(line.GetArg(i + 1));
    if (word == "-maintainProcess") {
      stop.flags |= StopOptions::kMaintainProcess;
    } else if (word == "-waitProcesses") {
      stop.flags |= StopOptions::kWaitProcesses;
      stop.waitProcessesTimeout = seconds;
    } else if (word == "-delayedTimeout") {
      stop.flags |= StopOptions::kDelayed;
      stop.delayedTimeout = seconds;
    }
  }
  return stop;
}

}  // namespace QZ
