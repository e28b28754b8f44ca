#pragma once

#include <string>
#include <string_view>

namespace QZ {

/// `text` as it may stand inside one line written for a person, such as an error that echoes what a peer
/// sent: each byte below 0x20 and 0x7f becomes "\n", "\r", "\t" or "\xHH", so that none can end the line,
/// start another or move the cursor. Every other byte passes unchanged, UTF-8 sequences and backslashes
/// included, so that a text that has been made printable once is not changed again.
std::string printable(std::string_view text);

}  // namespace QZ
