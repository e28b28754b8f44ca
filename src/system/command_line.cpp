#include "system/command_line.h"

#include <algorithm>

namespace QZ {
namespace {

constexpr std::string_view kBlanks = " \t";

void skipBlanks(std::string_view& text) {
  text.remove_prefix(std::min(text.find_first_not_of(kBlanks), text.size()));
}

/// Takes one argument off the front of `text`.
std::string takeArgument(std::string_view& text) {
  std::string argument;
  bool quoted = false;
  size_t backslashes = 0;
  for (; !text.empty(); text.remove_prefix(1)) {
    const char c = text.front();
    if (!quoted && kBlanks.find(c) != kBlanks.npos) break;
    if (c == '"') {
      argument.resize(argument.size() - (backslashes + 1) / 2);
      if (backslashes % 2 == 1) {
        argument += c;
      } else {
        quoted = !quoted;
      }
    } else {
      argument += c;
    }
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  return argument;
}

}  // namespace

std::vector<std::string> splitCommandLine(std::string_view commandLine) {
  std::vector<std::string> arguments;
  for (skipBlanks(commandLine); !commandLine.empty(); skipBlanks(commandLine)) {
    arguments.push_back(takeArgument(commandLine));
  }
  return arguments;
}

std::string quoteArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\"") == argument.npos) return std::string(argument);

  std::string quoted = "\"";
  size_t backslashes = 0;
  for (const char c : argument) {
    if (c == '"') quoted.append(backslashes + 1, '\\');
    quoted += c;
    backslashes = c == '\\' ? backslashes + 1 : 0;
  }
  quoted.append(backslashes, '\\');
  quoted += '"';
  return quoted;
}

std::string joinCommandLine(const std::vector<std::string>& arguments) {
  std::string commandLine;
  for (const std::string& argument : arguments) {
    if (!commandLine.empty()) commandLine += ' ';
    commandLine += quoteArgument(argument);
  }
  return commandLine;
}

std::string_view commandLineProgram(std::string_view commandLine) {
  std::string_view rest = commandLine;
  skipBlanks(rest);
  takeArgument(rest);
  return commandLine.substr(0, commandLine.size() - rest.size());
}

}  // namespace QZ
