#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace QZ {

/// How much of one value that a peer gave an error line quotes.
inline constexpr std::size_t kMaxQuotedPeerValueBytes = 256;

/// A value that a peer gave, such as a host, a URL, a pool, a tenant or an identifier, as an error line of
/// this node may show it: its control characters escaped, so that it can neither end the line nor drive a
/// terminal where the error is written, and cut to kMaxQuotedPeerValueBytes, so that it costs the report
/// little. An ordinary value passes unchanged.
std::string quotePeerValue(std::string_view value);

}  // namespace QZ
