#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace QZ {

/// Set for a process that another one started in the background and is waiting for.
inline constexpr const char* kDetachSeedVariable = "QZRUN_DETACH_SEED";

/// The arguments of `QZHypervisor`, with the global options taken out. Argument 0 is the command.
class HypervisorCommandLine {
 public:
  /// `words` begins with the program. In a background child, "restart" reads as "start": its launcher has
  /// already stopped the previous hypervisor.
  HypervisorCommandLine(const std::vector<std::string>& words, bool isBackgroundChild);

  std::size_t GetArgCount() const { return arguments_.size(); }
  /// Empty past the end.
  std::string GetArg(std::size_t index) const { return index < GetArgCount() ? arguments_[index] : ""; }
  /// -1 past the end, and 0 for anything but a number.
  int GetArgAsInt(std::size_t index) const;
  std::vector<std::string> GetArgsFrom(std::size_t index) const;
  /// Joined by blanks and not quoted, so one argument may hold a whole command line.
  std::string JoinArgsFrom(std::size_t index) const;

  const std::string& GetProgramPath() const { return relaunchWords_.front(); }
  /// The command line that runs this command again: every word, each option with its value.
  std::string GetCommandLine() const;
  /// The same for the log, which must not get a secret.
  std::string GetLoggedCommandLine() const;

  bool IsQuiet() const { return quiet_; }
  bool IsRepair() const { return repair_; }
  const std::string& GetDeployCanary() const { return deployCanary_; }
  int GetMaxTries() const { return maxTries_; }
  /// The value of "-port", or -1.
  int GetPort() const { return port_; }

 private:
  /// False when `option` is none that takes a value. `value` is null when the words have run out.
  bool ReadValueOption(const std::string& option, const std::string* value);

  std::vector<std::string> arguments_;
  std::vector<std::string> relaunchWords_;
  /// How many of those may be logged.
  std::size_t publicWords_ = 0;
  bool quiet_ = false;
  bool repair_ = false;
  std::string deployCanary_;
  int maxTries_ = 20;
  int port_ = -1;
};

}  // namespace QZ
