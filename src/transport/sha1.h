#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace QZ {

/// SHA-1 (FIPS 180-4), which the WebSocket handshake prescribes. It protects nothing.
std::array<uint8_t, 20> sha1(std::string_view text);

}  // namespace QZ
