#pragma once

#include <cstddef>

namespace QZ::Platform {

/// The bytes that a TCP socket has accepted and not yet put on the wire; 0 when that cannot be told.
std::size_t countUnsentBytes(int socket);

}  // namespace QZ::Platform
