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

}  // namespace QZ::StrangerBounds
