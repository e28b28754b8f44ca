#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/hypervisor_command_line.h"
#include "hypervisor/client/requests.h"
#include "transport/hypervisor_address.h"

// The arguments that several commands share, above all their target: the hypervisor that argument 1 names.
namespace QZ {

/// The stop flag of a restart, which leaves the pid file to the next hypervisor.
inline constexpr std::uint32_t kStopForRestart = 8;

/// A port of this machine, or else any address, as it stands. Empty when there is no argument.
std::string getTargetAddress(const HypervisorCommandLine& line);
/// Whether `word` is "hostname:port", after a scheme or not, whose port is a number from 1 to 65535.
bool isHostPort(std::string_view word);
/// 0 when the target is missing, or given as a port or as "hostname:port". Otherwise says that argument 1 is
/// incorrect, and returns `ExitCode::kWrongHostPort`.
int checkTargetForm(const HypervisorCommandLine& line);

/// The hypervisor that a command sends to, or why there is none.
struct SocketTarget {
  std::string address;
  /// 0, or the exit code of a command whose target is missing, a WebSocket address or no "hostname:port",
  /// which it has been told.
  int failure = 0;
  explicit operator bool() const { return failure == 0; }
};
SocketTarget getSocketTarget(const HypervisorCommandLine& line);

/// `sendRequest` and `askHypervisor` for the target.
int sendToTarget(const HypervisorCommandLine& line, const JSON::JOStream& request);
Reply askTarget(const HypervisorCommandLine& line, const JSON::JOStream& request);

/// The number whose plain decimal form is exactly `text`, or -1.
int parseStrictInt(const std::string& text);

struct HostPortList {
  /// `kWrongHostPort`, which has been reported, or `kNoHostPort` when the list is no good.
  int exitCode = 0;
  /// Sorted.
  std::vector<HypervisorAddress> addresses;
  /// The position of the first argument after the list.
  std::size_t end = 0;
};

/// Reads "hostname:port" arguments from position `first` up to the next option. Unless `privateAddress` is
/// empty, it replaces the names of the loopback interface.
HostPortList parseHostPortList(const HypervisorCommandLine& line, std::size_t first,
                               const std::string& privateAddress = {});

/// The JSON form of addresses.
std::vector<JSON::JOStream> describeAddresses(const std::vector<HypervisorAddress>& addresses);

/// 0 when the words after the target of a stop command are its options, each time-out a number of seconds;
/// otherwise says which word is not, and returns `ExitCode::kRefuseWithUsage`.
int checkStopWords(const HypervisorCommandLine& line);
/// Adds the options of a stop command to `flags`; other words are ignored.
StopRequest parseStopOptions(const HypervisorCommandLine& line, std::uint32_t flags);

}  // namespace QZ
