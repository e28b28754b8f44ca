#pragma once

#include <string>
#include <string_view>

namespace QZ {

/// `text` with "**" for the string values of "serviceTicket" and "key", so that a peer's message can be
/// quoted in an error or a log. It need not be valid JSON.
std::string maskSecrets(std::string_view text);

}  // namespace QZ
