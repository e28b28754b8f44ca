#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <qz/node/connection_type.h>

namespace QZ::Bench {

/// A connection to a server that echoes calls and counts one-way messages. The server is another process,
/// except for the in-process kinds. Every message is made from a copy of the caller's bytes.
class Link {
 public:
  virtual ~Link() = default;

  /// Sends `text` and waits for its echo.
  virtual void Call(const std::string& text) = 0;
  /// Sends `count` one-way messages and waits until the server says that it has them all.
  virtual void Stream(const std::string& bytes, std::uint64_t count) = 0;
  virtual std::optional<int> GetServerPid() const = 0;
};

/// Two nodes without a hypervisor.
std::unique_ptr<Link> makeNodeLink(ConnectionType type);
/// Two ZeroMQ PAIR sockets; `transport` is "tcp", "ipc" or "inproc".
std::unique_ptr<Link> makeZeroMqLink(const std::string& transport);

/// The machine's limits, for comparison. Blocking TCP over loopback, with no more framing than a length.
std::unique_ptr<Link> makeBareTcpLink();
/// Calls spin through one cache line each way in shared memory; a stream only copies each message once.
std::unique_ptr<Link> makeSpinLink();

}  // namespace QZ::Bench
