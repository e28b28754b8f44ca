#pragma once

#include <cstddef>
#include <cstdint>

#include <qz/core/binary.h>
#include <qz/log/trace_context.h>

#include "core/message_memory.h"

namespace QZ {

/// One message on its way in or out. The header's trace flag is clear here: it exists on the wire only.
struct QueuedMessage {
  std::uint64_t header = 0;
  Binary payload;
  TraceContext trace = TraceContext::none;
  /// The size with which the payload left, if a trace prefix or compression changed it; otherwise 0.
  std::size_t transformedSize = 0;
};

/// What a message that waits in a queue costs besides its payload's bytes: itself, and the block of its
/// payload with the allocator's bookkeeping. An answer, a message that a browser masked and one that came in
/// pieces each has a block of its own, which a payload of a few bytes leaves mostly empty; one that came
/// whole and unmasked may keep the block that it shares with its neighbours. Bounds on what a peer may make
/// wait count this too, or a flood of empty messages would pass them.
inline constexpr std::size_t kQueuedMessageOverhead = sizeof(QueuedMessage) + 16 + kSmallestMessageBlock;

}  // namespace QZ
