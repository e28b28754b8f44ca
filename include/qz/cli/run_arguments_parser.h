#pragma once

#include <string>

#include <qz/cli/arguments_view.h>
#include <qz/core/export.h>

namespace QZ {

/// Reads the arguments of a launcher:
///
///     program [-h|--help] [-d|--detach] [-v|--verbose] [-o|--output FILE] [-t|--timeout MS] [PRESET
///     ARGUMENT...]
class QZ_API RunArgumentsParser {
 public:
  /// False when there is nothing after the program. A time-out is read as `std::stoi` reads it; one that is
  /// no number throws `std::invalid_argument` ("invalid stoi argument"), one that no int holds
  /// `std::out_of_range` ("stoi argument out of range").
  bool Parse(const ArgumentsView& arguments);

  bool IsHelp() const { return help_; }
  bool IsDetach() const { return detach_; }
  bool IsVerbose() const { return verbose_; }
  /// -1 when none was given.
  int GetTimeoutInMs() const { return timeoutInMs_; }
  std::string GetOutputFileName() const { return outputFileName_; }
  std::string GetPresetName() const { return presetName_; }
  /// What follows the preset's name; a view of the list that was parsed.
  ArgumentsView GetFollowArgs() const { return followArgs_; }

 private:
  bool help_ = false;
  bool detach_ = false;
  bool verbose_ = false;
  int timeoutInMs_ = -1;
  std::string outputFileName_;
  std::string presetName_;
  ArgumentsView followArgs_;
};

}  // namespace QZ
