#pragma once

#include <cstdint>
#include <string>

#include "support/child_process.h"

namespace QZ::Testing {

/// The pools that such a client asks for. Their workers must echo.
inline constexpr const char* kNumberedPools[] = {"shared", "scarce", "remote"};

/// How a client reaches its workers.
enum class Route { kSharedMemory, kSocket, kWebSocket };

/// The command of a client that keeps selecting workers and sending them numbered requests. `address` is the
/// hypervisor's WebSocket URL for that route, and otherwise its port.
///
/// It prints "served" after its first answer. When its input ends it has each pool serve it once more, checks
/// that it holds no more than at the start, and prints "finished". It exits with 0 then, and also when it
/// loses its hypervisor. A wrong answer or a wait that does not end is printed, and gives another exit code.
Arguments numberingClient(Route route, const std::string& address, std::uint32_t seed);

}  // namespace QZ::Testing
