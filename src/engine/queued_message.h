#pragma once

#include <cstddef>
#include <cstdint>

#include <qz/core/binary.h>
#include <qz/log/trace_context.h>

namespace QZ {

/// One message on its way in or out. The header's trace flag is clear here: it exists on the wire only.
struct QueuedMessage {
  std::uint64_t header = 0;
  Binary payload;
  TraceContext trace = TraceContext::none;
  /// The size with which the payload left, if a trace prefix or compression changed it; otherwise 0.
  std::size_t transformedSize = 0;
};

/// What a message that waits in a queue costs besides its payload's bytes: itself, and the allocator's
/// bookkeeping of the payload's block. Bounds on what a peer may make wait count this too, or a flood of
/// empty messages would pass them.
inline constexpr std::size_t kQueuedMessageOverhead = sizeof(QueuedMessage) + 16;

}  // namespace QZ
