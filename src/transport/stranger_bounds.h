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

// Nodes that strangers declare to a hypervisor.
/// The longest pool name or identifier that a stranger may declare a node with, unless the settings configure
/// that pool: a node's name is that of its pool, and a peer may introduce itself to a node with no longer
/// one. Kept by `NodeLifecycle`, which refuses a longer one with an answer that names the member.
inline constexpr std::size_t kMaxDeclaredNameBytes = 1024;
/// The longest host name, pod name, user name or tenant that a stranger may declare: a host name has at most
/// 253 bytes, and so has a pod's name. Kept by `NodeLifecycle`.
inline constexpr std::size_t kMaxDeclaredIdentityBytes = 256;
/// The longest URL of a listener that a stranger may declare. Kept by `NodeLifecycle` and
/// `ListenDeclarations`.
inline constexpr std::size_t kMaxDeclaredUrlBytes = 2048;
/// What a stranger's vertex is counted for beside its texts: the vertex itself and its places in the indexes
/// of the graph, some 1.5 KiB as measured.
inline constexpr std::size_t kDeclarationOverheadBytes = 2048;
/// How many times each byte of the text of a stranger's declaration counts: its names are kept in the vertex
/// and filed again in the indexes of the graph, its identifier in three of them. Its listener's URL counts
/// once.
inline constexpr std::size_t kDeclarationTextWeight = 2;
/// What the declarations of all strangers of a hypervisor may hold together, their vertices and what waits
/// with them for a login or a registry, counted as above: more than 10,000 pages or web nodes. Kept by
/// `StrangerDeclarations`, which refuses a declaration past it with an answer that says so.
inline constexpr std::size_t kDeclaredBytesOfProcess = std::size_t{32} << 20;
/// What those of one source address (an IPv6 /64) may hold: a quarter, as for descriptors, so that thousands
/// of pages behind one address still declare theirs, and a crowd from one address leaves room for others.
inline constexpr std::size_t kDeclaredBytesOfAddress = kDeclaredBytesOfProcess / 4;
/// What one description of the graph (the "nodes" of a monitoring document) shows of strangers' vertices and
/// of the web clients of nodes: the rest is left out and counted, so that the document that a page asks for
/// stays within a few megabytes however many strangers declare. Kept by the `StrangersShare` of each report
/// that `writeGraphReport` writes.
inline constexpr std::size_t kGraphBytesOfStrangers = std::size_t{4} << 20;

}  // namespace QZ::StrangerBounds
