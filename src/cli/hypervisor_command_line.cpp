#include "cli/hypervisor_command_line.h"

#include <fmt/format.h>

#include <algorithm>

#include "core/whole_number.h"
#include "system/command_line.h"

namespace QZ {

HypervisorCommandLine::HypervisorCommandLine(const std::vector<std::string>& words, bool isBackgroundChild)
    : relaunchWords_{words.empty() ? "" : words.front()}, publicWords_(1) {
  constexpr std::size_t kSecretKeyPosition = 3;
  for (std::size_t i = 1; i < words.size(); ++i) {
    const std::string word = isBackgroundChild && words[i] == "restart" ? "start" : words[i];
    relaunchWords_.push_back(word);
    if (GetArg(0) != "secret" || GetArgCount() < kSecretKeyPosition) publicWords_ = relaunchWords_.size();

    if (i == 1 && word == "-q") {
      quiet_ = true;
    } else if (word == "-repair") {
      repair_ = true;
    } else if (ReadValueOption(word, i + 1 < words.size() ? &words[i + 1] : nullptr)) {
      if (++i < words.size()) relaunchWords_.push_back(words[i]);
    } else if (word != "-watchdog") {  // Accepted, but there is no watchdog to start.
      arguments_.push_back(word);
    }
  }
}

bool HypervisorCommandLine::ReadValueOption(const std::string& option, const std::string* value) {
  const int number = value ? parseWholeNumber(*value) : -1;
  if (option == "-deployCanary") {
    if (value) deployCanary_ = *value;
  } else if (option == "-maxTries") {
    if (number > 0) maxTries_ = number;
  } else if (option == "-port") {
    if (number >= 0) port_ = number;
  } else {
    return false;
  }
  return true;
}

int HypervisorCommandLine::GetArgAsInt(std::size_t index) const {
  return index < GetArgCount() ? parseWholeNumber(arguments_[index]) : -1;
}

std::vector<std::string> HypervisorCommandLine::GetArgsFrom(std::size_t index) const {
  return {arguments_.begin() + static_cast<std::ptrdiff_t>(std::min(index, GetArgCount())), arguments_.end()};
}

std::string HypervisorCommandLine::JoinArgsFrom(std::size_t index) const {
  return fmt::format("{}", fmt::join(GetArgsFrom(index), " "));
}

std::string HypervisorCommandLine::GetCommandLine() const { return joinCommandLine(relaunchWords_); }

std::string HypervisorCommandLine::GetLoggedCommandLine() const {
  std::vector<std::string> words = relaunchWords_;
  std::fill(words.begin() + static_cast<std::ptrdiff_t>(publicWords_), words.end(), "**");
  return joinCommandLine(words);
}

}  // namespace QZ
