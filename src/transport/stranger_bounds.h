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

// The compression state that strangers' connections keep between their messages.

/// What the inflaters of the compressed connections of all strangers of a process may keep between two
/// messages, state and window, whatever the number of their connections: the handshake counts it when it
/// agrees to compression, and declines compression past it, so that idle connections that agreed to it cost
/// no more than this. Nothing else of compression stays with a connection: the sending side uses its
/// thread's state. Kept by `compressionStates` for `NodeSocket`.
inline constexpr std::size_t kCompressionStateBytes = std::size_t{32} << 20;
/// One source address may keep a quarter of it: four addresses are needed to spend it, and the pages of
/// another address meanwhile still agree to compression, at least 200 of them with the widest window.
inline constexpr std::size_t kCompressionStateSharesPerAddress = 4;

// Subscriptions of strangers.

/// The topics that one stranger may be subscribed to at one node: an honest subscriber has a handful. Kept
/// by `SubscriptionRegistry`, which refuses a subscription past it as the subscription slot refuses one.
inline constexpr std::size_t kSubscriptionsPerPeer = 256;
/// What one stranger's subscriptions may hold at one node, their topics and entries together: honest topics
/// are short names, and this takes a few hundred of them, or one of 60 KB.
inline constexpr std::size_t kSubscriptionBytesPerPeer = 64 * 1024;
/// What the subscriptions of all strangers may hold in a process, whatever the number of their connections
/// and of its nodes: with thousands of connections, the bound of each would let them hold gigabytes. Kept
/// by `SubscriptionRegistry` through `strangerSubscriptions`.
inline constexpr std::size_t kSubscriptionBytes = std::size_t{16} << 20;
/// One source address may hold a quarter of it, so that the peers of other addresses still subscribe.
inline constexpr std::size_t kSubscriptionSharesPerAddress = 4;

}  // namespace QZ::StrangerBounds
