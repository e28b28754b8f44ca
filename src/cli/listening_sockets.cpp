#include "cli/listening_sockets.h"

#include <arpa/inet.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <sstream>

namespace QZ {
namespace {

/// The state that the tables give a listening socket.
constexpr int kListenState = 0x0A;
constexpr int kHexBase = 16;

/// Each 32-bit word of an address is printed as the number that its bytes make in this machine's order, so
/// reading it back as a number gives the bytes as they are in memory.
std::string readAddress(const std::string& hex) {
  constexpr std::size_t kWordDigits = 8;
  std::array<std::uint32_t, 4> words{};
  const std::size_t count = hex.size() / kWordDigits;
  if (count != 1 && count != words.size()) return {};
  for (std::size_t i = 0; i < count; ++i) {
    words[i] =
        static_cast<std::uint32_t>(std::stoul(hex.substr(i * kWordDigits, kWordDigits), nullptr, kHexBase));
  }
  std::array<char, INET6_ADDRSTRLEN> text{};
  const int family = count == 1 ? AF_INET : AF_INET6;
  return inet_ntop(family, words.data(), text.data(), text.size()) ? std::string(text.data()) : std::string();
}

/// One line of a table: "sl local rem st tx:rx tr:when retrnsmt uid ...", addresses as "HEX:PORT".
void readLine(const std::string& line, int port, std::vector<SocketTableEntry>& found) {
  std::istringstream fields(line);
  std::string slot, local, remote, state, queues, timer, retransmits;
  uid_t owner = 0;
  if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> owner)) return;
  const std::size_t colon = local.find(':');
  if (colon == std::string::npos || std::stoi(state, nullptr, kHexBase) != kListenState) return;
  if (std::stoi(local.substr(colon + 1), nullptr, kHexBase) != port) return;
  found.push_back({readAddress(local.substr(0, colon)), port, owner});
}

}  // namespace

std::vector<SocketTableEntry> findListeningSockets(int port) {
  std::vector<SocketTableEntry> found;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream file(table);
    std::string line;
    std::getline(file, line);  // The titles.
    while (std::getline(file, line)) {
      try {
        readLine(line, port, found);
      } catch (const std::exception&) {
        // A line of another form is none of ours.
      }
    }
  }
  return found;
}

}  // namespace QZ
