#pragma once

#include <cstdint>

#include "transport/header_word.h"

namespace QZ {

class Client;
class Engine;
class EngineHandler;
struct QueuedMessage;

/// Whether the engine must see a message with this header before its owner does.
constexpr bool isControlMessage(std::uint64_t header) {
  const HeaderType type = HeaderWord::GetType(header);
  return type == HeaderType::kControl || type == HeaderType::kInterrupt ||
         type == HeaderType::kHypervisorStop || type == HeaderType::kNodeStopping;
}

/// Acts on such a message at once, whatever the owner is doing. True when it goes on to the owner, which may
/// then see it as a local notification. `handler` is null except on the I/O thread.
bool handleControlMessage(Engine& engine, const Client& sender, QueuedMessage& message,
                          EngineHandler* handler);

}  // namespace QZ
