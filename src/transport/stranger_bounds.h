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

// Messages that wait behind a pending login.

/// What one connection's messages may hold, each with its queueing overhead, while they wait for the verdict
/// on its login; past it the connection is read no further until the verdict, so that TCP makes the peer
/// wait (`LoginHold`, for `AuthenticationGate` and `ConnectionGate`). Nothing is refused for it: the message
/// that passes it is taken whole, whatever its size up to the largest that the port takes from a logged-in
/// peer. Sixteen of the hypervisor's longest texts. What a connection holds so counts, with its unfinished
/// message, in its share of the strangers' budget (`StrangerBudget`), which bounds a crowd of pending logins
/// together.
inline constexpr std::size_t kLoginHoldBytes = std::size_t{1} << 20;

}  // namespace QZ::StrangerBounds
