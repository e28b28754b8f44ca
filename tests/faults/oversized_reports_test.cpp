// A stranger that announces, on each of many connections to the hypervisor's WebSocket port, a text longer
// than the hypervisor takes: each is refused on its frame header, and the console quotes those refusals no
// faster than any other failure that strangers cause, while an honest client and page keep being answered.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <regex>
#include <stdexcept>
#include <string>

#include "footprint.h"
#include "hypervisor/error_reporter.h"
#include "hypervisor/message_router.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/frame_header.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr char kStrangerAddress[] = "127.0.0.2";
constexpr std::size_t kConnections = 2000;
constexpr auto kHonestDelay = std::chrono::seconds(1);
constexpr char kUpgrade[] =
    "GET / HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: MDEyMzQ1Njc4OWFiY2RlZg==\r\nSec-WebSocket-Version: 13\r\n\r\n";

/// Upgrades a connection from kStrangerAddress and sends the header of a frame longer than the hypervisor
/// takes, then closes it.
void announceTooLong(int port) {
  const int socket = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in from{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, kStrangerAddress, &from.sin_addr);
  sockaddr_in to{
      .sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port)), .sin_addr = {}, .sin_zero = {}};
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::array<std::uint8_t, kMaxFrameHeaderSize> header{};
  const std::size_t size =
      writeWebSocketHeader(header.data(), 2 * MessageRouter::kMaxWebSocketTextSize, /*compressed=*/false);
  const std::string bytes = kUpgrade + std::string(header.begin(), header.begin() + size);
  const bool sent =
      ::bind(socket, reinterpret_cast<const sockaddr*>(&from), sizeof from) == 0 &&
      ::connect(socket, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  // Waits for the hypervisor to end the connection, so that each refusal is one of the attack's.
  char answer[256];
  while (sent && ::recv(socket, answer, sizeof answer, 0) > 0) {
  }
  ::close(socket);
  if (!sent) throw std::runtime_error(std::string("cannot announce from ") + kStrangerAddress);
}

std::size_t countOf(const std::string& text, std::string_view part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != text.npos; at = text.find(part, at + part.size())) ++count;
  return count;
}

/// The refusals that the console has accounted for: those it writes, and those it says it left out.
std::size_t accountedRefusals(const std::string& console) {
  static const std::regex kLeftOut("did not report ([0-9]+) more");
  std::size_t leftOut = 0;
  for (auto match = std::sregex_iterator(console.begin(), console.end(), kLeftOut);
       match != std::sregex_iterator(); ++match) {
    leftOut += std::stoul((*match)[1]);
  }
  return countOf(console, MessageRouter::kOversizedReport) + leftOut;
}

TEST(OversizedReports, RefusalsOnTheFrameHeaderReachTheConsoleAsStrangersReportsDo) {
  HypervisorProcess hypervisor({.webSocket = true});
  RawPeer client(hypervisor.Port());
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  const std::size_t startConsole = hypervisor.Process().Output().size();
  const std::size_t connections = faultTestCycles(kConnections);

  const auto attack = Clock::now();
  for (std::size_t connection = 0; connection < connections; ++connection) {
    announceTooLong(hypervisor.WebSocketPort());
  }
  // The last held-back count is told once its second is over.
  EXPECT_TRUE(waitUntil([&] {
    return accountedRefusals(hypervisor.Process().Output().substr(startConsole)) >= connections;
  })) << accountedRefusals(hypervisor.Process().Output().substr(startConsole))
      << " of " << connections;
  const double seconds = std::chrono::duration<double>(Clock::now() - attack).count();

  const auto asked = Clock::now();
  EXPECT_TRUE(client.Ask(R"({"_":"revision"})").Exist("answer"));
  EXPECT_TRUE(page.Ask(R"({"_":"usage?","mode":1})").Exist("cumulativeUsage"));
  EXPECT_LT(Clock::now() - asked, kHonestDelay);

  const std::string console = hypervisor.Process().Output().substr(startConsole);
  const std::size_t written = countOf(console, MessageRouter::kOversizedReport);
  // At most so many a second, in each second that the attack touched.
  const auto secondsTouched = static_cast<std::size_t>(seconds) + 2;
  EXPECT_LE(written, ErrorReporter::kStrangerReportsPerSecond * secondsTouched);
  std::printf("%zu refusals from %s in %.2f s: the console wrote %zu of them and %zu bytes in all\n",
              connections, kStrangerAddress, seconds, written, console.size());
}

}  // namespace
}  // namespace QZ
