#include <algorithm>
#include <stdexcept>
#include <string_view>

#include <qz/cli/arguments_builder.h>
#include <qz/cli/arguments_view.h>
#include <qz/cli/run_arguments_parser.h>

#include "system/command_line.h"

namespace QZ {
namespace {

/// Puts a backslash before each double quote, and doubles the backslashes that already stand there.
std::string escapeQuotes(const std::string& argument) {
  std::string escaped;
  std::size_t backslashes = 0;
  for (const char character : argument) {
    if (character == '"') escaped.append(backslashes + 1, '\\');
    backslashes = character == '\\' ? backslashes + 1 : 0;
    escaped += character;
  }
  return escaped;
}

/// Reads as `std::stoi` does (leading blanks and trailing characters allowed) and throws what it throws, but
/// with texts that say what was wrong, as the library's own texts differ from one library to another.
int readTimeOut(const std::string& text) {
  try {
    return std::stoi(text);
  } catch (const std::invalid_argument&) {
    throw std::invalid_argument("invalid stoi argument");
  } catch (const std::out_of_range&) {
    throw std::out_of_range("stoi argument out of range");
  }
}

}  // namespace

bool ArgumentsView::Contains(const std::string& shortName, const std::string& longName,
                             std::uint64_t* index) const {
  for (std::uint64_t position = 0; position < count_; ++position) {
    if (argv_[position] != shortName && argv_[position] != longName) continue;
    if (index) *index = position + 1;
    return true;
  }
  return false;
}

std::string ArgumentsView::Retrieves(const std::string& shortName, const std::string& longName) const {
  std::uint64_t position = 0;
  return Contains(shortName, longName, &position) ? Retrieves(position) : std::string();
}

std::string ArgumentsView::Retrieves(std::uint64_t position) const {
  return position < count_ ? argv_[position] : "";
}

ArgumentsView ArgumentsView::Split(std::uint64_t position) const {
  return position < count_ ? ArgumentsView(count_ - position, argv_ + position) : ArgumentsView();
}

ArgumentsBuilder::ArgumentsBuilder(const std::string& text) {
  std::string_view rest = text;
  if (rest.starts_with('"')) rest.remove_prefix(1);
  if (rest.ends_with('"')) rest.remove_suffix(1);
  while (!rest.empty()) {
    const std::string& argument = arguments_.emplace_back(rest.substr(0, rest.find(' ')));
    rest.remove_prefix(std::min(argument.size() + 1, rest.size()));
  }
}

ArgumentsBuilder::ArgumentsBuilder(const ArgumentsView& arguments) { Append(arguments); }

void ArgumentsBuilder::Append(const std::string& argument) { arguments_.push_back(argument); }

void ArgumentsBuilder::Append(const ArgumentsView& arguments) {
  // Copied first: the view may be this builder's own, which growing would invalidate.
  std::vector<std::string> copies;
  for (std::uint64_t position = 0; position < arguments.Count(); ++position) {
    copies.push_back(arguments.Retrieves(position));
  }
  arguments_.insert(arguments_.end(), copies.begin(), copies.end());
}

bool ArgumentsBuilder::Erase(std::uint64_t position) {
  if (position >= arguments_.size()) return false;
  arguments_.erase(arguments_.begin() + static_cast<std::ptrdiff_t>(position));
  return true;
}

ArgumentsView ArgumentsBuilder::BuildView() {
  pointers_.clear();
  for (const std::string& argument : arguments_) pointers_.push_back(argument.c_str());
  return {std::uint64_t{pointers_.size()}, pointers_.data()};
}

std::string ArgumentsBuilder::ToCommand() const {
  std::string command;
  for (const std::string& argument : arguments_) {
    command +=
        argument.find_first_of(" \t") == std::string::npos ? escapeQuotes(argument) : quoteArgument(argument);
    command += ' ';
  }
  if (!command.empty()) command.pop_back();
  return command;
}

bool RunArgumentsParser::Parse(const ArgumentsView& arguments) {
  if (arguments.Count() < 2) return false;
  std::uint64_t next = 1;
  while (next < arguments.Count()) {
    const std::string word = arguments.Retrieves(next++);
    if (word == "-h" || word == "--help") {
      help_ = true;
    } else if (word == "-d" || word == "--detach") {
      detach_ = true;
    } else if (word == "-v" || word == "--verbose") {
      verbose_ = true;
    } else if (word == "-o" || word == "--output") {
      outputFileName_ = arguments.Retrieves(next++);
    } else if (word == "-t" || word == "--timeout") {
      timeoutInMs_ = readTimeOut(arguments.Retrieves(next++));
    } else {
      presetName_ = word;
      break;
    }
  }
  followArgs_ = arguments.Split(next);
  return true;
}

}  // namespace QZ
