#pragma once

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "transport/header_word.h"

// A script has one message on each line: a character whose low four bits pick its sender, a character whose
// low four bits are its header type, and its text. So `13{"_":"graph"}` is a request from sender 1. Bit 0x40
// of the first character has the sender leave, and come back on a new connection, before it speaks (`A3...`);
// that bit of the second has it send the message in a compressed frame (`1s...`). Bit 0x80 of the second
// has the text written as it stands, frames and all, on a connection of its own that then closes.

namespace QZ::Fuzz {

struct Step {
  size_t sender;
  HeaderType type;
  std::string_view text;
  bool reconnects = false;
  bool compressed = false;
  bool raw = false;
};

/// Leaves out the messages that could have a program launched, a process killed or a stranger's file opened.
std::vector<Step> parseScript(std::string_view script, size_t senderCount);

/// Repeats a line elsewhere, or changes one member of a message and keeps it JSON, which changes to bytes
/// seldom do.
std::string mutateScript(std::string_view script, std::minstd_rand& random);

}  // namespace QZ::Fuzz
