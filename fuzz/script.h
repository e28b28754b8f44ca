#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "transport/header_word.h"

// A script has one message on each line: a digit that picks its sender, a character whose low four bits are
// its header type, and its text. So `13{"_":"graph"}` is a request from sender 1.

namespace QZ::Fuzz {

struct Step {
  size_t sender;
  HeaderType type;
  std::string_view text;
};

/// Leaves out the messages that could have a program launched, a process killed or a stranger's file opened.
std::vector<Step> parseScript(std::string_view script, size_t senderCount);

/// Repeats a line elsewhere, or changes one member of a message and keeps it JSON, which changes to bytes
/// seldom do.
std::string mutateScript(std::string_view script, std::minstd_rand& random);

}  // namespace QZ::Fuzz
