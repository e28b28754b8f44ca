// Strangers that log in with bad tickets again and again, against a CAS server that is slow to answer: the
// peers of the victim are served meanwhile, an honest login waits only for its own answer, and nothing of the
// strangers' is validated once they have gone.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include <qz/auth/granting.h>
#include <qz/node/nodes_launcher.h>

#include "footprint.h"
#include "logins.h"
#include "strangers.h"
#include "support/cas_server.h"
#include "support/child_process.h"
#include "support/grid.h"
#include "support/hypervisor_process.h"
#include "support/named_node.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kStrangers = 16;
/// How long a peer that needs no login may wait for its answer while the attack lasts; the sanitizers make
/// the strangers' messages costlier to read.
constexpr auto kHonestWait = kUnderSanitizers ? 3s : 1s;
/// How long an honest login may wait for its turn, besides its own answer from the CAS server: the end of a
/// stranger's validation, and some time for the sanitizers.
constexpr auto kTurnWait = kCasLatency + (kUnderSanitizers ? 8s : 500ms);
/// What the victim's private memory may grow by while it is attacked.
constexpr std::uint64_t kMemoryAllowance = (std::uint64_t{64} << 20) + kSanitizerSlack;

/// What a stranger sends to the hypervisor, and to a worker, in a loop.
std::string hypervisorLogin() {
  return webSocketFrame(HeaderWord::Make(false, HeaderType::kMessage), validationOf(kBadTicket).ToString());
}
std::string workerLogin() {
  return webSocketFrame(HeaderWord::Make(false, HeaderType::kControl),
                        members(R"({"_":"setPool","pool":"eve","hypervisorId":0,"id":7})")
                            .Add("subMessage", validationOf(kBadTicket))
                            .ToString());
}

/// Strangers from their own loopback address, each on a thread of its own: they connect to a WebSocket port
/// and send `login` as fast as they can, and whenever they are shut out they connect again.
class Flood {
 public:
  Flood(int port, std::string login, int strangers) : port_(port), login_(std::move(login)) {
    for (int stranger = 0; stranger < strangers; ++stranger) threads_.emplace_back([this] { Attack(); });
  }
  ~Flood() { Leave(); }

  /// Closes every connection, and returns once they are closed.
  void Leave() {
    stopped_ = true;
    for (std::thread& thread : threads_)
      if (thread.joinable()) thread.join();
  }
  std::uint64_t LoginsSent() const { return sent_; }
  std::uint64_t Connections() const { return connections_; }

 private:
  void Attack() {
    while (!stopped_) {
      const int socket = connectFrom(kStrangerAddress, port_);
      if (socket < 0) continue;
      ++connections_;
      if (Write(socket, kWebSocketUpgrade))
        while (!stopped_ && Write(socket, login_)) ++sent_;
      ::close(socket);
    }
  }

  /// False once the victim has closed the connection. Reads and drops whatever the victim says meanwhile.
  bool Write(int socket, std::string_view bytes) const {
    constexpr int kPollMs = 50;
    while (!bytes.empty() && !stopped_) {
      pollfd ready{.fd = socket, .events = POLLIN | POLLOUT, .revents = 0};
      if (::poll(&ready, 1, kPollMs) < 0) return false;
      if ((ready.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
        std::array<char, 4096> sink;
        if (::recv(socket, sink.data(), sink.size(), MSG_DONTWAIT) <= 0) return false;
      }
      if ((ready.revents & POLLOUT) == 0) continue;
      const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (sent < 0 && errno != EAGAIN) return false;
      if (sent > 0) bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return bytes.empty();
  }

  const int port_;
  const std::string login_;
  std::atomic<bool> stopped_ = false;
  std::atomic<std::uint64_t> sent_ = 0;
  std::atomic<std::uint64_t> connections_ = 0;
  std::vector<std::thread> threads_;
};

std::string inMilliseconds(Clock::duration duration) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) + " ms";
}

class LoginFlood : public testing::Test {
 protected:
  LoginFlood() { cas.Http().SetLatency(kCasLatency); }

  /// Tickets are validated by the hypervisor itself, or by its authentication node.
  std::string Settings(bool throughNode = false) const {
    return R"("authentication":{"useSubProcess":)" + std::string(throughNode ? "true" : "false") +
           R"(,"keywardURL":")" + cas.Url() + R"(","monitoringUsers":["ann"]})";
  }

  /// The validations of the strangers' tickets that the CAS server has been asked for so far.
  std::size_t StrangersValidations() {
    std::size_t count = 0;
    for (const auto& request : cas.Http().Requests("/proxyValidate"))
      count += request.Parameter("ticket") == kBadTicket ? 1 : 0;
    return count;
  }
  [[nodiscard]] bool WaitForTheFlood() {
    return waitUntil([&] { return StrangersValidations() >= kStrangers; });
  }

  /// Once the strangers have gone, and an honest login has been answered by the CAS server since: an honest
  /// login that takes as long again makes it validate nothing of theirs.
  void ExpectNothingOfTheStrangersValidatedAfter(Flood& flood, const std::function<void()>& logIn) {
    flood.Leave();
    logIn();
    const std::size_t validated = StrangersValidations();
    logIn();
    EXPECT_EQ(StrangersValidations(), validated);
  }

  void Report(const std::string& victim, Clock::duration honest, Clock::duration login, const Flood& flood,
              std::uint64_t growth) {
    std::printf(
        "%s: honest answer within %s, honest login in %s; %llu logins sent on %llu connections, "
        "%zu validated; memory grew by %llu KiB\n",
        victim.c_str(), inMilliseconds(honest).c_str(), inMilliseconds(login).c_str(),
        static_cast<unsigned long long>(flood.LoginsSent()),
        static_cast<unsigned long long>(flood.Connections()), StrangersValidations(),
        static_cast<unsigned long long>(growth >> 10));
  }

  void FloodTheHypervisor(bool throughNode);

  CasServer cas;
};

TEST_F(LoginFlood, AtTheHypervisorHonestPeersAreServedAndLogInInTheirTurn) { FloodTheHypervisor(false); }

TEST_F(LoginFlood, ThroughTheAuthenticationNodeHonestPeersAreServedAndLogInInTheirTurn) {
  FloodTheHypervisor(true);
}

void LoginFlood::FloodTheHypervisor(bool throughNode) {
  HypervisorProcess hypervisor({.settings = Settings(throughNode), .webSocket = true});
  const int pid = hypervisor.Process().Pid();
  RawPeer client(hypervisor.Port());
  client.Sync();
  const auto logIn = [&] {
    RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
    sendLogin(page, cas, "ann");
    EXPECT_EQ(graphOnceLoggedIn(page).ReadStdString("casuser"), "ann");
  };
  const std::uint64_t memoryBefore = privateBytesOf(pid);

  Flood flood(hypervisor.WebSocketPort(), hypervisorLogin(), kStrangers);
  ASSERT_TRUE(WaitForTheFlood());
  Clock::duration slowest{};
  for (int round = 0; round < 3; ++round)
    slowest = std::max(slowest, timeOf([&] { EXPECT_TRUE(client.Ask(R"({"_":"graph"})").Exist("nodes")); }));
  EXPECT_LT(slowest, kHonestWait);
  const Clock::duration login = timeOf(logIn);
  EXPECT_LT(login, kCasLatency + kTurnWait);
  const std::uint64_t memoryNow = privateBytesOf(pid);
  const std::uint64_t growth = memoryNow - std::min(memoryNow, memoryBefore);
  EXPECT_LT(growth, kMemoryAllowance);
  Report(throughNode ? "hypervisor with its authentication node" : "hypervisor", slowest, login, flood,
         growth);

  ExpectNothingOfTheStrangersValidatedAfter(flood, logIn);
}

TEST_F(LoginFlood, AtAWorkerHonestPeersAreServedAndLogInInTheirTurn) {
  HypervisorProcess hypervisor({.settings = Settings(), .webSocket = true});
  ChildProcess worker(namedWorker("w", "w"), hypervisor.ClientVariables());
  ASSERT_TRUE(worker.WaitForOutput("ready"));
  const std::string workerName = "w " + std::to_string(worker.Pid());

  // Pages that have logged in to the hypervisor, and will log in to the worker when they select it.
  NodesLauncher web(Context(hypervisor.WebSocketAddress(), false,
                            [this](const Granting&, ZRTUnicodeString& serviceUrl, ZRTUnicodeString& ticket) {
                              serviceUrl = ZRTUnicodeString(kPage);
                              ticket = ZRTUnicodeString(cas.IssueServiceTicket("ann", kPage));
                              return kOk;
                            }));
  std::vector<NamedNode*> pages;
  for (int page = 0; page < 4; ++page) pages.push_back(&NamedNode::Launch(web, fmt::format("page{}", page)));
  std::size_t nextPage = 0;
  const auto logIn = [&] {
    NamedNode& page = *pages.at(nextPage++);
    EXPECT_EQ(page.AskName(page.Select("w")), workerName);
  };
  logIn();
  // A node that reaches the worker through its socket port.
  NodesLauncher local(Context(hypervisor.Port()));
  NamedNode& client = NamedNode::Launch(local, "local");
  const NodeId selected = client.Select("w");
  ASSERT_EQ(client.AskName(selected), workerName);

  const int port = hypervisor.NodesOf("w").at(0).ReadInt32("websocket");
  const std::uint64_t memoryBefore = privateBytesOf(worker.Pid());
  Flood flood(port, workerLogin(), kStrangers);
  ASSERT_TRUE(WaitForTheFlood());
  Clock::duration slowest{};
  for (int round = 0; round < 3; ++round)
    slowest = std::max(slowest, timeOf([&] { EXPECT_EQ(client.AskName(selected), workerName); }));
  EXPECT_LT(slowest, kHonestWait);
  const Clock::duration login = timeOf(logIn);
  EXPECT_LT(login, kCasLatency + kTurnWait);
  const std::uint64_t memoryNow = privateBytesOf(worker.Pid());
  const std::uint64_t growth = memoryNow - std::min(memoryNow, memoryBefore);
  EXPECT_LT(growth, kMemoryAllowance);
  Report("worker", slowest, login, flood, growth);

  ExpectNothingOfTheStrangersValidatedAfter(flood, logIn);
}

}  // namespace
}  // namespace QZ
