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

}  // namespace QZ::Testing
