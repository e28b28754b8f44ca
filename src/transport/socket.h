#pragma once

#include <chrono>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "transport/byte_stream.h"
#include "transport/connection_quota.h"

namespace QZ {

/// How long a peer may stay silent in the middle of an exchange that we wait for, such as a handshake.
inline constexpr std::chrono::milliseconds kPeerPatience{10'000};

/// A non-blocking TCP connection, with or without TLS. Not thread-safe: its owner serialises every use.
/// Failures are results; nothing throws, prints or raises SIGPIPE.
///
/// An owner that waits on GetHandle() itself must mind what the descriptor cannot show:
///  - HasBufferedInput(): call Recv without waiting;
///  - HasBufferedOutput(): wait for writability too, then call Flush;
///  - IsHandshaking(): a refused write waits for input, not for writability.
class Socket {
 public:
  static constexpr int kNoHandle = -1;
  static constexpr std::chrono::milliseconds kNoTimeLimit{-1};

  Socket();
  /// Adopts a connected stream socket and gives it our options.
  explicit Socket(int handle);
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket();

  /// Blocks until connected, for at most 20 s for each address of `host` (empty: "localhost").
  /// The TLS handshake goes on inside the first reads and writes, which fail if the server is not trusted.
  bool Connect(const std::string& host, int port, bool tls);

  /// Starts a client session for `host`, inside the present one if there is one. After a failure the socket
  /// is closed, so that nothing can go out in the clear.
  [[nodiscard]] bool StartTls(const std::string& host);
  /// The same for the server side of an accepted connection.
  [[nodiscard]] bool AcceptTls();

  /// Writes everything, waiting for room. Fails when the peer does nothing for `patience`.
  bool SendAll(const void* data, size_t size, std::chrono::milliseconds patience = kNoTimeLimit);

  /// Writes what fits now. Returns the count taken, or -1 when the connection is lost. Bytes that were not
  /// taken leave no trace, with TLS too: the next call may offer others.
  int SendSome(const void* data, size_t size);
  /// The same for several buffers, in one system call for each 1024 of them.
  int SendSome(std::span<const ConstBuffer> buffers);
  /// Writes what fits of the buffered output. False when the connection is lost.
  bool Flush();

  /// The count read; 0 when nothing is available yet; -1 when the peer closed or the connection is lost.
  int Recv(void* buffer, size_t size);
  /// Puts bytes back: the next Recv starts with them.
  void Unread(std::string_view bytes);
  /// Like Recv, but waits for input: 0 means that the peer did nothing for `patience`.
  int RecvWaiting(void* buffer, size_t size, std::chrono::milliseconds patience);

  /// Recv has something (bytes kept from a handshake, or held by TLS) that polling the handle does not show.
  bool HasBufferedInput() const;
  /// TLS took bytes that the kernel had no room for. Never true without TLS.
  bool HasBufferedOutput() const;
  /// TLS cannot take bytes before it has heard from the peer.
  bool IsHandshaking() const;

  /// Says goodbye through TLS if there is room, and closes. Does nothing the second time.
  void Close();
  /// Keeps the connection's place in a quota until it is closed.
  void Hold(ConnectionQuota::Ticket ticket) { tickets_.push_back(std::move(ticket)); }

  /// kNoHandle when not connected.
  int GetHandle() const { return handle_; }
  /// Our IP address as text; empty when it cannot be read.
  std::string GetLocalAddress() const;
  /// Whether the peer's address is a loopback one or our own.
  bool IsPeerLocal() const;

 private:
  enum class Direction { kRead, kWrite };

  void Adopt(int handle);
  bool PushLayer(std::unique_ptr<ByteStream> session);
  bool WaitForPeer(Direction direction, std::chrono::milliseconds limit) const;

  int handle_ = kNoHandle;
  std::unique_ptr<ByteStream> stream_;  // The topmost layer; it owns those below and the descriptor.
  std::string unread_;
  std::vector<ConnectionQuota::Ticket> tickets_;
};

/// A connected socket, or null. Null at once when TLS is asked for and unavailable.
std::unique_ptr<Socket> connectSocket(const std::string& host, unsigned port, bool tls);

}  // namespace QZ
