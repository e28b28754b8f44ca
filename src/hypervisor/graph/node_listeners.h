#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace QZ {

/// How two nodes are connected. The values travel as "type".
enum class ConnectionKind : uint8_t { kSharedBuffer = 0, kSharedMemory = 1, kSocket = 2, kWebSocket = 3 };

constexpr std::optional<ConnectionKind> toConnectionKind(int32_t type) {
  if (type < 0 || type > static_cast<int32_t>(ConnectionKind::kWebSocket)) return std::nullopt;
  return static_cast<ConnectionKind>(type);
}

constexpr std::string_view nameOf(ConnectionKind kind) {
  constexpr std::array<std::string_view, 4> kNames{"shared buffer", "shared memory", "socket", "web socket"};
  return kNames[static_cast<size_t>(kind)];
}

/// The endpoints on which a node accepts other nodes, and those it has been asked for.
struct NodeListeners {
  struct Progress {
    bool requested = false;
    bool declared = false;
  };

  Progress& operator[](ConnectionKind kind) { return progress[static_cast<size_t>(kind)]; }
  const Progress& operator[](ConnectionKind kind) const { return progress[static_cast<size_t>(kind)]; }

  std::array<Progress, 4> progress;
  uint32_t shmSeed = 0;
  int32_t socketPort = 0;
  bool socketSsl = false;
  int32_t webPort = 0;
  bool webSsl = false;
  /// Where the WebSocket port is published; empty when it is reached directly.
  std::string webSocketUrl;
};

}  // namespace QZ
