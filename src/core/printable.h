#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QZ {

/// `text` as it may stand inside one line written for a person, such as an error that echoes what a peer
/// sent: each byte below 0x20 and 0x7f becomes "\n", "\r", "\t" or "\xHH", and so does each byte of a C1
/// control (U+0080 to U+009F) and each byte that is not part of well-formed UTF-8, so that none can end the
/// line, start another, move the cursor or begin an escape sequence of a terminal. Every other character
/// passes unchanged, backslashes included, so that a text that has been made printable once is not changed
/// again.
std::string printable(std::string_view text);

/// The printable form of `text` when it takes at most `maxBytes`. Otherwise the printable form of as much of
/// it as fits in `maxBytes`, cut between whole characters and escapes, followed by " [cut from N bytes]"
/// with the size of the whole text: so a stranger's text can be quoted at a bounded cost.
std::string printableExcerpt(std::string_view text, std::size_t maxBytes);

}  // namespace QZ
