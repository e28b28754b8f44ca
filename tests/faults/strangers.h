#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <random>
#include <string>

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

}  // namespace QZ::Testing
