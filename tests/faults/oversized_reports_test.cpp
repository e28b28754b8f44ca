// A stranger that announces, on each of many connections to the hypervisor's WebSocket port, a text longer
// than the hypervisor takes: each is refused on its frame header, and the console quotes those refusals no
// faster than any other failure that strangers cause, while an honest client and page keep being answered.

#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <stdexcept>
#include <string>

#include "console_counts.h"
#include "footprint.h"
#include "hypervisor/error_reporter.h"
#include "hypervisor/message_router.h"
#include "strangers.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/frame_header.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kConnections = 2000;
constexpr auto kHonestDelay = std::chrono::seconds(1);

/// Upgrades a connection from kStrangerAddress and sends the header of a frame longer than the hypervisor
/// takes, then closes it.
void announceTooLong(int port) {
  std::array<std::uint8_t, kMaxFrameHeaderSize> header{};
  const std::size_t size =
      writeWebSocketHeader(header.data(), 2 * StrangerBounds::kHypervisorTextBytes, /*compressed=*/false);
  const std::string bytes =
      std::string(kWebSocketUpgrade) + std::string(header.begin(), header.begin() + size);
  const int socket = connectFrom(kStrangerAddress, port);
  if (socket < 0) throw std::runtime_error(std::string("cannot connect from ") + kStrangerAddress);
  const bool sent =
      ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
  // Waits for the hypervisor to end the connection, so that each refusal is one of the attack's.
  char answer[256];
  while (sent && ::recv(socket, answer, sizeof answer, 0) > 0) {
  }
  ::close(socket);
  if (!sent) throw std::runtime_error(std::string("cannot announce from ") + kStrangerAddress);
}

/// The refusals that the console has accounted for: those it writes, and those it says it left out.
std::size_t accountedRefusals(const std::string& console) {
  return accountedReports(console, MessageRouter::kOversizedReport);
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
  EXPECT_LE(written, StrangerBounds::kReportsPerPeriod * secondsTouched);
  std::printf("%zu refusals from %s in %.2f s: the console wrote %zu of them and %zu bytes in all\n",
              connections, kStrangerAddress, seconds, written, console.size());
}

}  // namespace
}  // namespace QZ
