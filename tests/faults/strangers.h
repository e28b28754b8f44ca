#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "transport/header_word.h"
#include "transport/socket.h"

namespace QZ::Testing {

/// The loopback address that strangers attack from; honest peers come from 127.0.0.1.
inline constexpr char kStrangerAddress[] = "127.0.0.2";
/// What a raw peer sends to ask a WebSocket port for the upgrade.
inline constexpr std::string_view kWebSocketUpgrade =
    "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZg==\r\nSec-WebSocket-Version: 13\r\n\r\n";

/// The same, offering permessage-deflate.
inline constexpr std::string_view kCompressedWebSocketUpgrade =
    "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZg==\r\nSec-WebSocket-Version: 13\r\n"
    "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
/// The addresses that a crowd of strangers is spread over.
inline constexpr std::array kCrowdSources{"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5"};

/// The head of the answer to an upgrade request sent on `socket`, read to its blank line. Throws when the
/// connection ends first.
std::string readUpgradeAnswer(int socket);

/// An unmasked compressed frame whose message inflates to about `inflated` bytes: a request that no node
/// knows, or for a larger one, copies of a piece that stands alone, each a header word and a megabyte of
/// letters.
std::string compressionBomb(std::size_t inflated);

/// An unmasked WebSocket frame, as a peer of this system writes it: the header `word`, then `text`.
std::string webSocketFrame(std::uint64_t word, std::string_view text);

/// A TCP socket bound to `source`, with a receive buffer of `receiveBuffer` bytes (the system's own when 0),
/// connected to `port` on 127.0.0.1; -1 when it cannot be made. Throws when `source` is no IPv4 address.
int connectFrom(const char* source, int port, int receiveBuffer = 0);

/// A connection from `source` to `port` on loopback that asks for the WebSocket upgrade with `frames` right
/// behind it, and then reads nothing; -1 when it cannot connect, or when the whole is not taken at once.
int upgradeAndSend(const char* source, int port, std::string_view frames);

/// A few connections to WebSocket ports on loopback that send garbage, and never read or wait.
class Strangers {
 public:
  explicit Strangers(std::uint32_t seed) : random_(seed) {}

  /// One of them says more, or gives way to a new one that connects to `port`.
  void Act(int port);
  void Leave() { sockets_ = {}; }

 private:
  std::size_t Below(std::size_t bound) { return random_() % bound; }
  std::string Noise();
  std::string Spoil(std::string bytes);
  std::string Frame();

  std::mt19937 random_;
  std::array<std::unique_ptr<Socket>, 8> sockets_;
};

/// Connects to `port` on loopback and resets the connection at once, which leaves nothing behind on this
/// side.
void connectAndReset(int port);

/// A WebSocket peer on loopback, on a socket of its own with a small receive buffer, that writes and never
/// reads. A write that has found no room for two seconds fails.
class Deaf {
 public:
  explicit Deaf(int port);
  Deaf(const Deaf&) = delete;
  Deaf& operator=(const Deaf&) = delete;
  ~Deaf();

  /// False once the other side no longer takes what it is sent.
  bool Write(std::string_view bytes);
  bool Ask(std::string_view text, std::uint32_t number) { return Frame(HeaderType::kRequest, text, number); }
  bool Frame(HeaderType type, std::string_view text, std::uint32_t number);

 private:
  int socket_;
};

/// A WebSocket peer from `source`, with a small receive buffer, that upgrades, writes `requests` as far as
/// the other side takes them, and never reads. Throws when it cannot connect.
class Asker {
 public:
  Asker(int port, std::string_view requests, const char* source = kStrangerAddress);
  /// The same with requests that other askers share, and that it keeps without a copy.
  Asker(int port, std::shared_ptr<const std::string> requests, const char* source = kStrangerAddress);
  Asker(const Asker&) = delete;
  Asker& operator=(const Asker&) = delete;
  ~Asker();

  /// Writes what the other side takes now.
  void WriteOn();

 private:
  int socket_;
  std::string pending_;
  /// Written after `pending_`.
  std::shared_ptr<const std::string> shared_;
  std::size_t written_ = 0;
};

}  // namespace QZ::Testing
