#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace QZ {

/// A TCP socket that listens, as the kernel's socket tables give it.
struct SocketTableEntry {
  /// In the dotted or the colon form: "127.0.0.1", "0.0.0.0", "::".
  std::string address;
  int port = 0;
  /// The user that owns the socket.
  uid_t owner = 0;
};

/// The TCP sockets of this machine that listen on `port`, IPv4 and IPv6; empty when none does or the tables
/// cannot be read.
std::vector<SocketTableEntry> findListeningSockets(int port);

}  // namespace QZ
