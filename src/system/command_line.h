#pragma once

#include <string>
#include <string_view>
#include <vector>

// Command lines travel as one text and are never given to a shell. Blanks and tabs separate arguments, double
// quotes group, and "" is an empty argument. Backslashes are special only before a double quote: each pair
// stands for one backslash, and an odd one makes the quote an ordinary character.

namespace QZ {

std::vector<std::string> splitCommandLine(std::string_view commandLine);

/// The text that splits into exactly this one argument; quoted only where it has to be.
std::string quoteArgument(std::string_view argument);

/// The inverse of splitCommandLine.
std::string joinCommandLine(const std::vector<std::string>& arguments);

/// The command line up to the blank before its first argument, quotes included.
std::string_view commandLineProgram(std::string_view commandLine);

}  // namespace QZ
