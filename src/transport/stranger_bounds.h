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

// Logins that wait for remote servers.
/// The CAS validations and registry lookups that may wait for remote servers at once in one process, all
/// gates and nodes together (`ValidationPool`): each holds a thread and a connection to the server, and a
/// stranger who sends bad tickets as fast as he likes keeps that many busy, never more, however many guarded
/// nodes the process hosts.
inline constexpr std::size_t kValidationsAtOnce = 16;
/// A connection's logins that may wait beside the one that runs (`ValidationPool`), which its gate refuses
/// beyond: one login at a time is all that an honest peer needs, and a flood of them on one connection then
/// costs one place.
inline constexpr std::size_t kValidationsWaitingPerConnection = 1;

// Output that waits for strangers.
/// What may wait for all strangers of the process together, queued, in backlogs and held by their
/// transports, all engines together (`Outputs`): past it the stranger that holds the most is given up, so
/// that strangers who ask and never read cannot hold much more of our memory than this between them, however
/// many they are and however many nodes the process hosts; far below what a process may hold, and room for
/// the answers on their way to many pages that read.
inline constexpr std::size_t kStrangersWaitingOutput = std::size_t{16} << 20;

}  // namespace QZ::StrangerBounds
