#pragma once

#include <memory>
#include <string>

#include "platform/descriptor.h"
#include "transport/byte_stream.h"

// The system calls beneath sockets and listeners. Every descriptor made here is non-blocking and is not
// inherited by child processes.

namespace QZ {

/// A connection to the first address of `host` that answers; closed when none does. Blocks meanwhile, and
/// retries for a while when the resolver or the supply of local ports has a passing failure.
Platform::Descriptor connectTcp(const std::string& host, int port);

/// A socket that listens on 127.0.0.1, or on every IPv4 and IPv6 address; closed on failure.
/// On success `port` (0: any) receives the bound port.
Platform::Descriptor createListeningSocket(int& port, bool loopback);

/// One pending connection; closed when there is none.
Platform::Descriptor acceptTcp(int listeningHandle);

/// Whether the peer's address is a loopback one or the connection's own.
bool isPeerLocal(int handle);
/// Where the peer connects from, as a bound on what one source may hold counts it: its IPv4 address, or the
/// network of the first 64 bits of its IPv6 address, since a single holder usually has one whole. Empty when
/// it cannot be read.
std::string peerSourceOf(int handle);
/// Closes a connection with a reset, which leaves nothing behind on this side.
void resetConnection(Platform::Descriptor connection);

/// Ends a connection in both directions and wakes its waiters, but leaves the handle open. Any thread may
/// call it.
void breakConnection(int handle);

/// The lowest layer of a connection. Gives it TCP_NODELAY, keep-alive and non-blocking mode.
std::unique_ptr<ByteStream> makeTcpStream(Platform::Descriptor connection);

}  // namespace QZ
