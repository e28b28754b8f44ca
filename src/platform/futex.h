#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace QZ::Platform {

/// Sleeps while `word` holds `expected`, for at most `timeout` (negative: no limit). May return early.
void sleepOnWord(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                 std::chrono::nanoseconds timeout);
/// Wakes every thread of this process that sleeps on `word`.
void wakeSleepersOn(const std::atomic<std::uint32_t>& word);

/// The same two for a word in shared memory, across the processes that map it, wherever each maps it.
void sleepOnSharedWord(const std::atomic<std::uint32_t>& word, std::uint32_t expected,
                       std::chrono::nanoseconds timeout);
void wakeSharedSleepersOn(const std::atomic<std::uint32_t>& word);

/// Tells the processor that the caller is spinning.
void relaxProcessor();

}  // namespace QZ::Platform
