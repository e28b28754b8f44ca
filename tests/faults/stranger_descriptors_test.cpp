// A stranger who holds idle connections to a WebSocket port takes a bounded share of the process's
// descriptors, and honest peers beside it are served at once.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <qz/node/context.h>
#include <qz/node/node.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "claimant.h"
#include "engine/socket_listener.h"
#include "footprint.h"
#include "idle_crowd.h"
#include "support/child_process.h"
#include "support/grid.h"
#include "support/hypervisor_process.h"
#include "support/named_node.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/connection_quota.h"
#include "transport/stranger_bounds.h"
#include "web_socket_worker.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

constexpr char kStranger[] = "127.0.0.2";
constexpr char kHonest[] = "127.0.0.1";
/// The victims' limit, which makes the attack cheap.
constexpr rlim_t kVictimLimit = 1024;
/// The stranger's connections: STRANGER_CONNECTIONS, else a count that fills a victim's table.
std::size_t strangerConnections() {
  const char* text = std::getenv("STRANGER_CONNECTIONS");
  return text != nullptr ? std::stoul(text) : 3000;
}
constexpr auto kServedWithin = 1s;
/// What the stranger tries meanwhile, once it holds all that it may.
constexpr std::size_t kPressure = 1000;

void setSoftLimit(int pid, rlim_t descriptors) {
  rlimit limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = descriptors;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
}

/// What one address may hold of a process with that limit.
std::size_t shareOfOneAddress(std::size_t limit) {
  return (limit - limit / StrangerBounds::kReservedDescriptorsDivisor) /
         StrangerBounds::kDescriptorSharesPerAddress;
}

/// Runs `serve` and fails when it takes longer than an honest peer may wait.
template <class Serve>
void expectServedInTime(const char* who, Serve serve) {
  const auto start = std::chrono::steady_clock::now();
  try {
    serve();
  } catch (const std::exception& error) {
    ADD_FAILURE() << who << " is not served: " << error.what();
    return;
  }
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  std::cout << who << " served in " << took.count() << " ms\n";
  EXPECT_LT(took, kServedWithin) << who;
}

void report(const char* victim, const IdleCrowd& crowd, std::size_t held, std::size_t descriptors) {
  std::cout << victim << ": of " << crowd.Tried() << " connections the stranger holds " << held
            << "; the victim holds " << descriptors << " descriptors\n";
}

struct HypervisorCase {
  const char* name;
  std::string settings;
  /// Whether a page must log in before it is answered; until then what it asks is refused.
  bool logins;
};

class StrangerDescriptors : public testing::TestWithParam<HypervisorCase> {};

TEST_P(StrangerDescriptors, IdleWebSocketsOfAStrangerLeaveRoomForHonestPeers) {
  HypervisorProcess hypervisor({.settings = GetParam().settings, .webSocket = true});
  const int pid = hypervisor.Process().Pid();
  setSoftLimit(pid, kVictimLimit);

  IdleCrowd crowd(kStranger);
  crowd.Attack(hypervisor.WebSocketPort(), strangerConnections(), IdleCrowd::kUpgradeRequest);
  // The connections that wait to be accepted are refused as they come.
  EXPECT_TRUE(waitUntil([&] { return crowd.Held() <= shareOfOneAddress(kVictimLimit); }));
  report("hypervisor", crowd, crowd.Held(), countDescriptors(pid));

  // The stranger goes on trying while the honest peers come.
  IdleCrowd more(kStranger);
  auto pressing = std::async(std::launch::async, [&] {
    more.Attack(hypervisor.WebSocketPort(), kPressure, IdleCrowd::kUpgradeRequest);
  });
  expectServedInTime("socket client", [&] { RawPeer(hypervisor.Port()).Sync(); });
  expectServedInTime("page", [&] {
    RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
    if (!GetParam().logins) return page.Sync();
    page.Send(R"({"_":"revision"})");
    if (!page.WaitUntilClosed()) throw std::runtime_error("the page is not refused");
  });
  // Many honest pages from another address come in beside it.
  std::vector<std::unique_ptr<RawPeer>> pages;
  for (std::size_t i = 0; i < shareOfOneAddress(kVictimLimit); ++i) {
    pages.push_back(std::make_unique<RawPeer>(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket));
  }
  if (!GetParam().logins) pages.back()->Sync();
  pressing.get();
  EXPECT_TRUE(waitUntil([&] { return more.Held() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(
    Hypervisor, StrangerDescriptors,
    testing::Values(HypervisorCase{"plain", "", false},
                    HypervisorCase{
                        "authenticated",
                        R"("authentication":{"useSubProcess":false,"keywardURL":"http://127.0.0.1:1"})",
                        true}),
    [](const auto& info) { return std::string(info.param.name); });

constexpr char kPool[] = "crowded";

/// Says on which port its node listens for WebSocket peers once the node is connected.
QZ_ROLE(CrowdedWorker) { return serveOnWebSocket(new PoolNamingNode(kPool)); }

TEST(StrangerDescriptorsOfAWorker, IdleWebSocketsOfAStrangerLeaveRoomForHonestPeers) {
  HypervisorProcess hypervisor({.webSocket = true});
  ChildProcess worker(role("CrowdedWorker"), hypervisor.ClientVariables());
  const int port = webSocketPortOf(worker);
  setSoftLimit(worker.Pid(), kVictimLimit);

  IdleCrowd crowd(kStranger);
  crowd.Attack(port, strangerConnections(), IdleCrowd::kUpgradeRequest);
  EXPECT_TRUE(waitUntil([&] { return crowd.Held() <= shareOfOneAddress(kVictimLimit); }));
  report("worker", crowd, crowd.Held(), countDescriptors(worker.Pid()));

  expectServedInTime("visitor", [&] {
    if (Claimant(port).Ask(kPoolQuestion) != kPool) throw std::runtime_error("not answered");
  });
  // Its trusted side goes on: the hypervisor still reaches it for a new client.
  expectServedInTime("socket client", [&] { RawPeer(hypervisor.Port()).Sync(); });
}

/// An honest page that reads all the time and answers every ping, from a thread of its own.
class AnsweringPage {
 public:
  explicit AnsweringPage(int port) {
    socket_ = connectUpgraded(port);
    thread_ = std::jthread([this](const std::stop_token& stop) { Run(stop); });
  }
  ~AnsweringPage() {
    thread_.request_stop();
    thread_.join();
    ::close(socket_);
  }

  bool IsOpen() const { return open_; }
  int Pings() const { return pings_; }

 private:
  static int connectUpgraded(int port) {
    const int socket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{.sin_family = AF_INET, .sin_port = htons(static_cast<std::uint16_t>(port))};
    ::inet_pton(AF_INET, kHonest, &address.sin_addr);
    if (::connect(socket, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::send(socket, IdleCrowd::kUpgradeRequest.data(), IdleCrowd::kUpgradeRequest.size(), MSG_NOSIGNAL) <
            0) {
      throw std::runtime_error("cannot connect");
    }
    return socket;
  }

  void Run(const std::stop_token& stop) {
    std::string input;
    bool upgraded = false;
    while (!stop.stop_requested()) {
      pollfd look{.fd = socket_, .events = POLLIN};
      if (::poll(&look, 1, 100) <= 0) continue;
      std::array<char, 4096> bytes{};
      const ssize_t count = ::recv(socket_, bytes.data(), bytes.size(), 0);
      if (count <= 0) {
        open_ = false;
        return;
      }
      input.append(bytes.data(), static_cast<std::size_t>(count));
      if (!upgraded) {
        const std::size_t end = input.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        upgraded = true;
        input.erase(0, end + 4);
      }
      AnswerFrames(input);
    }
  }

  /// Server frames are not masked; control frames are short.
  void AnswerFrames(std::string& input) {
    while (input.size() >= 2) {
      const auto opcode = static_cast<std::uint8_t>(input[0]) & 0x0F;
      std::size_t length = static_cast<std::uint8_t>(input[1]) & 0x7F;
      std::size_t head = 2;
      if (length == 126) {
        if (input.size() < 4) return;
        length = (static_cast<std::uint8_t>(input[2]) << 8) | static_cast<std::uint8_t>(input[3]);
        head = 4;
      } else if (length == 127) {
        if (input.size() < 10) return;
        length = 0;
        for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(input[i]);
        head = 10;
      }
      if (input.size() < head + length) return;
      if (opcode == 9 && length == 0) {
        // A masked pong with an empty payload.
        constexpr std::array<char, 6> pong{'\x8A', '\x80', 0, 0, 0, 0};
        ::send(socket_, pong.data(), pong.size(), MSG_NOSIGNAL);
        ++pings_;
      }
      input.erase(0, head + length);
    }
  }

  int socket_ = -1;
  std::atomic<bool> open_ = true;
  std::atomic<int> pings_ = 0;
  std::jthread thread_;
};

TEST(StrangerDescriptorsOverTime, AnUpgradedPeerThatAnswersNoPingIsClosedAndOneThatDoesIsKept) {
  HypervisorProcess hypervisor(
      {.settings = provisioningOf({namedWorkerPool("w", "", R"("timeoutInSeconds":600)")}),
       .webSocket = true});
  // Our own client, idle meanwhile.
  NodesLauncher launcher(Context(hypervisor.WebSocketAddress(), false));
  NamedNode& client = NamedNode::Launch(launcher, "client");
  ASSERT_NE(client.AskName(client.Select("w")), "");
  AnsweringPage page(hypervisor.WebSocketPort());

  constexpr std::size_t kSilent = 50;
  IdleCrowd crowd(kStranger);
  crowd.Attack(hypervisor.WebSocketPort(), kSilent, IdleCrowd::kUpgradeRequest);
  ASSERT_EQ(crowd.Held(), kSilent);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(waitUntil([&] { return crowd.Held() == 0; }, 2 * StrangerBounds::kPingPeriod + kPatience));
  std::cout
      << "The silent peers were closed after "
      << std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()
      << " s\n";

  EXPECT_TRUE(page.IsOpen());
  EXPECT_GE(page.Pings(), 1);
  EXPECT_NE(client.AskName(client.Select("w")), "");
}

}  // namespace
}  // namespace QZ
