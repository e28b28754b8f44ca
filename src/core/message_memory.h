#pragma once

#include <chrono>
#include <cstddef>

namespace QZ {

struct MessageMemory {
  /// Null when memory is short.
  void* block;
  /// To be called on `block` once, from any thread.
  void (*release)(const void* block);
};

/// The smallest block that `allocateMessageMemory` gives: a message of a few bytes takes all of it.
inline constexpr std::size_t kSmallestMessageBlock = 128;

/// Memory for a message, which is usually made on one thread and dropped on another. The system's allocator
/// is slow at that: it passes small blocks between threads one contended cache line at a time, and hands
/// large ones back to the kernel only to fault them in again. So both kinds are recycled, within bounds: 9
/// MiB for the process and 56 KiB for each thread.
MessageMemory allocateMessageMemory(std::size_t size) noexcept;

/// The bytes of the large blocks that are kept for reuse.
std::size_t keptMessageMemory() noexcept;
/// The most that all the blocks kept for reuse may hold in a process where `threads` make or drop messages.
std::size_t mostKeptMessageMemory(std::size_t threads) noexcept;
/// Gives the kept large blocks back to the system once none has been taken or dropped for `idle`: a burst
/// of large messages should not leave a process that has gone quiet holding that much more.
void trimMessageMemory(std::chrono::steady_clock::duration idle) noexcept;

}  // namespace QZ
