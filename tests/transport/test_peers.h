#pragma once

#include <atomic>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qz/core/binary.h>

#include "support/child_process.h"
#include "transport/acceptor.h"
#include "transport/frame_decoder.h"
#include "transport/socket.h"

namespace QZ::Testing {

/// The bytes of a text such as "C2 01 03".
std::string fromHex(std::string_view hex);
std::span<const uint8_t> bytesOf(std::string_view text);
/// Bytes that neither repeat nor compress; the same for the same arguments.
std::string noise(size_t size, unsigned seed = 1);

bool sendText(Socket& socket, std::string_view bytes);
/// Reads until `size` bytes are there, the connection ends or our patience does.
std::string receive(Socket& socket, size_t size = std::string::npos);
/// Whether the peer closes without another byte.
bool isClosedByPeer(Socket& socket);

/// The number that follows `prefix` in the first line of a program's output to have it; 0 if none does.
int readPortAfter(ChildProcess& program, std::string_view prefix);

/// Makes this process a TLS server for localhost that trusts itself.
void setUpTls();

/// Keeps what a decoder finds.
struct RecordingSink : FrameSink {
  virtual ~RecordingSink() = default;
  void OnMessageInPlace(std::span<const uint8_t> message) override;
  void OnMessage(Binary message) override { messages.push_back(message.ToString()); }
  void OnPing(std::span<const uint8_t> payload) override {
    pings.emplace_back(payload.begin(), payload.end());
  }
  void OnPong() override { ++pongs; }

  std::deque<std::string> messages;
  std::vector<std::string> pings;
  int pongs = 0;
  int inPlace = 0;
};

/// One blocking end of a framed connection.
class FramePeer {
 public:
  explicit FramePeer(Socket& socket) : socket_(socket) {}

  /// Plays the server's part in the WebSocket handshake.
  bool AcceptUpgrade();
  bool Send(uint64_t headerWord, std::string_view payload);
  /// The next message, header word included; answers pings meanwhile. Nothing once the connection is lost.
  std::optional<std::string> Receive();
  /// Sends every message back until the connection is lost.
  void Echo();

 private:
  Socket& socket_;
  FrameDecoder decoder_;
  RecordingSink sink_;
  std::unique_ptr<Deflater> deflater_;
};

/// Listens on loopback and gives each connection to `serve` on a thread of its own.
class TestServer {
 public:
  using Serve = std::function<void(Socket&)>;

  explicit TestServer(Serve serve, bool secure = false);
  ~TestServer();

  int Port() const { return acceptor_->GetPort(); }
  std::string Address() const { return "127.0.0.1:" + std::to_string(Port()); }
  int ConnectionCount() const { return connectionCount_; }

 private:
  void AcceptConnections(const std::stop_token& stop);

  const Serve serve_;
  const std::unique_ptr<Acceptor> acceptor_;
  std::atomic<int> connectionCount_ = 0;
  std::jthread thread_;
};

// What a TestServer can do with a connection.
void echoFrames(Socket& socket);
void echoWebSocket(Socket& socket);
void staySilent(Socket& socket);

/// Whether a message comes back from an echoing peer.
bool echoes(Socket& socket);

}  // namespace QZ::Testing
