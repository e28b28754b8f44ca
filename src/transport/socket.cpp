/*
 * Runs a connection as a stack of byte streams: Adopt puts the TCP stream at the bottom, and
 * PushLayer makes a TLS session, which has taken over the stream below it, the new top. Reads and
 * writes go to the top stream, except that Recv first serves what Unread put back. The waiting
 * calls loop over the non-blocking ones, with WaitForPeer between two tries. A null stream_ is the
 * closed state.
 */
#include "transport/socket.h"

#include <utility>

#include "platform/poller.h"
#include "system/network_information.h"
#include "transport/socket_deadline.h"
#include "transport/tcp.h"
#include "transport/tls_library.h"

namespace QZ {
namespace {

std::string nameOrLocalhost(const std::string& host) { return host.empty() ? "localhost" : host; }

}  // namespace

Socket::Socket() = default;

Socket::Socket(int handle) { Adopt(handle); }

Socket::~Socket() = default;

bool Socket::Connect(const std::string& host, int port, bool tls) {
  // This drops the tickets as well, so a Hold made before Connect does not last into the new
  // connection.
  Close();
  Adopt(connectTcp(nameOrLocalhost(host), port).Release());
  return tls ? StartTls(host) : stream_ != nullptr;
}

bool Socket::StartTls(const std::string& host) {
  return stream_ && PushLayer(TlsLibrary::Connect(std::move(stream_), nameOrLocalhost(host)));
}

bool Socket::AcceptTls() { return stream_ && PushLayer(TlsLibrary::Accept(std::move(stream_))); }

bool Socket::SendAll(const void* data, size_t size, std::chrono::milliseconds patience) {
  std::string_view rest(static_cast<const char*>(data), size);
  SocketDeadline deadline(patience);
  while (!rest.empty() || HasBufferedOutput()) {
    const int taken = SendSome(rest.data(), rest.size());
    if (taken < 0) return false;
    rest.remove_prefix(taken);
    if (taken > 0) {
      // Progress renews the whole patience: with 10 s, a peer that makes room for a few bytes
      // every 9 s is never given up.
      deadline = SocketDeadline(patience);
    } else if (!rest.empty() || HasBufferedOutput()) {
      if (deadline.HasPassed() || !WaitForPeer(Direction::kWrite, deadline.GetRemaining())) return false;
    }
  }
  return true;
}

int Socket::SendSome(const void* data, size_t size) {
  const ConstBuffer buffer{data, size};
  return SendSome({&buffer, 1});
}

int Socket::SendSome(std::span<const ConstBuffer> buffers) {
  return stream_ ? stream_->Write(buffers) : ByteStream::kLost;
}

bool Socket::Flush() { return stream_ && stream_->Flush(); }

int Socket::Recv(void* buffer, size_t size) {
  if (!stream_) return ByteStream::kLost;
  if (unread_.empty()) return stream_->Read(buffer, size);
  // Bytes put back are not topped up from the stream: with 10 of them and room for 4, this call
  // returns 4 and the next at most 6.
  const size_t count = unread_.copy(static_cast<char*>(buffer), size);
  unread_.erase(0, count);
  // What the handshake read ahead is read once: its room would otherwise stay with the connection.
  if (unread_.empty()) unread_ = {};
  return static_cast<int>(count);
}

// Inserting in front makes the latest call come first: after "AB" and then "CD", Recv yields
// "CDAB".
void Socket::Unread(std::string_view bytes) { unread_.insert(0, bytes); }

int Socket::RecvWaiting(void* buffer, size_t size, std::chrono::milliseconds patience) {
  const SocketDeadline deadline(patience);
  for (;;) {
    const int count = Recv(buffer, size);
    // The deadline is checked after the read, so a patience of 0 still tries once.
    if (count != 0 || deadline.HasPassed() || !WaitForPeer(Direction::kRead, deadline.GetRemaining()))
      return count;
  }
}

bool Socket::HasBufferedInput() const { return stream_ && (!unread_.empty() || stream_->HasBufferedInput()); }

bool Socket::HasBufferedOutput() const { return stream_ && stream_->HasBufferedOutput(); }

bool Socket::IsHandshaking() const { return stream_ && stream_->IsHandshaking(); }

void Socket::Close() {
  // The stream owns the descriptor and goes first, so a place in the quota is given up only after
  // it. handle_ is a mere copy for polling, and the system may reuse its number once the stream is
  // gone.
  stream_.reset();
  handle_ = kNoHandle;
  unread_.clear();
  tickets_.clear();
}

std::string Socket::GetLocalAddress() const { return getSocketAddress(handle_); }

bool Socket::IsPeerLocal() const { return isPeerLocal(handle_); }

void Socket::Adopt(int handle) {
  if (handle < 0) return;
  handle_ = handle;
  stream_ = makeTcpStream(Platform::Descriptor(handle));
}

bool Socket::PushLayer(std::unique_ptr<ByteStream> session) {
  // The callers have moved stream_ into the session, so a null session leaves no plain stream to
  // fall back on.
  stream_ = std::move(session);
  // Bytes that came before the session must not pass for bytes that it protects.
  if (!stream_ || !unread_.empty()) Close();
  return stream_ != nullptr;
}

bool Socket::WaitForPeer(Direction direction, std::chrono::milliseconds limit) const {
  using Platform::Interest;
  // During a handshake even a writer waits for input, and for room too while output is buffered,
  // since the peer may need those bytes before it answers. Callers must have a stream: SendAll and
  // RecvWaiting return on kLost before they get here.
  if (direction == Direction::kWrite && !IsHandshaking())
    return waitUntilReady(handle_, Interest::kWrite, limit);
  return stream_->HasBufferedInput() ||
         waitUntilReady(handle_, HasBufferedOutput() ? Interest::kReadWrite : Interest::kRead, limit);
}

std::unique_ptr<Socket> connectSocket(const std::string& host, unsigned port, bool tls) {
  if (tls && !TlsLibrary::IsAvailable()) return nullptr;
  auto socket = std::make_unique<Socket>();
  return socket->Connect(host, static_cast<int>(port), tls) ? std::move(socket) : nullptr;
}

}  // namespace QZ
