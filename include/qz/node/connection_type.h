#pragma once

#include <cstdint>

namespace QZ {

/// The kinds of endpoint on which a node accepts direct connections from other nodes.
enum class ConnectionType : std::uint8_t {
  kInProcess = 0,     ///< From nodes of the same `Context`.
  kSharedMemory = 1,  ///< From processes of the same user on this machine.
  kSocket = 2,
  kWebSocket = 3,
};

}  // namespace QZ
