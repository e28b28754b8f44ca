#pragma once

#include "cli/hypervisor_command_line.h"

namespace QZ {

/// What `QZHypervisor` exits with, beside the values of `RequestResult`.
namespace ExitCode {
inline constexpr int kSuccess = 0;
inline constexpr int kWrongUse = 1;
inline constexpr int kNothingLinked = 2;
inline constexpr int kNoPrivateAddress = 3;

inline constexpr int kOutputFile = 11;
/// Empty, or naming no host.
inline constexpr int kWrongPrivateIP = 12;
inline constexpr int kEmptyPublicAddress = 13;
inline constexpr int kUnexpectedWord = 14;
inline constexpr int kInvalidSettings = 15;
inline constexpr int kSamePorts = 16;
inline constexpr int kPidFile = 17;
inline constexpr int kShellFile = 18;
inline constexpr int kCannotListen = 19;

inline constexpr int kNoCommandLine = 21;
inline constexpr int kNoGraph = 22;
inline constexpr int kInvalidRestartSettings = 23;
inline constexpr int kRestartInProgress = 25;

inline constexpr int kWrongHostPort = 31;
inline constexpr int kNoHostPort = 32;

/// From a command whose arguments don't fit: its usage is printed, and the exit code is `kWrongUse`.
inline constexpr int kShowUsage = -1;
/// The same from a command that has printed why it refuses them.
inline constexpr int kRefuseWithUsage = -2;
}  // namespace ExitCode

/// Runs the command that argument 0 names, and returns the exit code.
int dispatchCommand(const HypervisorCommandLine& line);

/// The commands. `dispatchCommand` has checked their number of arguments.
int commandStart(const HypervisorCommandLine& line);
int commandRestart(const HypervisorCommandLine& line);
/// 0 when the words of a start are such that it would go on to read its settings; otherwise the exit code of
/// the start, whose cause has been printed.
int checkStartArguments(const HypervisorCommandLine& line);
int commandStop(const HypervisorCommandLine& line);
int commandStopIfNoNodes(const HypervisorCommandLine& line);
int commandListenOnWebSocket(const HypervisorCommandLine& line);
int commandLink(const HypervisorCommandLine& line);
int commandExecute(const HypervisorCommandLine& line);
int commandGraph(const HypervisorCommandLine& line);
int commandUsage(const HypervisorCommandLine& line);
int commandSettings(const HypervisorCommandLine& line);
int commandAddProvisioning(const HypervisorCommandLine& line);
int commandRemoveProvisioning(const HypervisorCommandLine& line);
int commandKillProcesses(const HypervisorCommandLine& line);
int commandTransmit(const HypervisorCommandLine& line);
int commandAuthentication(const HypervisorCommandLine& line);
int commandProbes(const HypervisorCommandLine& line);
int commandGrid(const HypervisorCommandLine& line);
int commandElasticScalability(const HypervisorCommandLine& line);
int commandFreeze(const HypervisorCommandLine& line);
int commandUnfreeze(const HypervisorCommandLine& line);
int commandSecret(const HypervisorCommandLine& line);
int commandAddMonitoringUsers(const HypervisorCommandLine& line);
int commandRemoveMonitoringUsers(const HypervisorCommandLine& line);
int commandHelp(const HypervisorCommandLine& line);

}  // namespace QZ
