#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

/// What a stranger may make a process hold, in one place: a stranger is a peer of a WebSocket port, of the
/// authentication node or of a parallel-socket listener, who speaks for no operator. Each bound names the
/// room that keeps it and why it has its size; the rooms take their bounds from here, so that what the
/// README and docs/architecture.md say of them is what the code does. A bound that strangers share is kept
/// once per process, whatever the number of engines, gates or listeners in it.
namespace QZ::StrangerBounds {

// One round of reading from a stranger.
/// What the messages that one round of reading takes from a stranger may hold together, each counted with its
/// overhead as its bound on waiting input counts it; besides them, a round may end the message whose frame
/// it was reading, which the budget of unfinished messages counted until then. Kept by NodeSocket, which
/// reads small frames in pieces whose messages cannot pass what is left of the round: 256 KiB of frames of
/// three bytes would be 87,000 messages holding 70 times their bytes, all handed over before the bound on
/// waiting input could stop the reading.
inline constexpr std::size_t kReadingRound = std::size_t{256} << 10;

}  // namespace QZ::StrangerBounds
