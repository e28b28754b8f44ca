// Strangers who subscribe and unsubscribe, or declare nodes and leave, over and over: what they held comes
// back, and the counts that bound them do not leak, so that afterwards a stranger still subscribes and
// declares up to its bounds, and honest peers are served meanwhile.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/json/jostream.h>
#include <qz/core/node_uid.h>

#include "claimant.h"
#include "footprint.h"
#include "limited_worker.h"
#include "strangers.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

bool writeAll(int socket, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(sent));
  }
  return true;
}

/// An upgraded WebSocket connection from `source` that never reads past its upgrade.
int upgradedFrom(const char* source, int port) {
  const int socket = connectFrom(source, port);
  if (socket < 0 || !writeAll(socket, kWebSocketUpgrade)) throw std::runtime_error("cannot connect");
  readUpgradeAnswer(socket);
  return socket;
}

std::string subscription(std::string_view topic, HeaderType type = HeaderType::kSubscribe) {
  return webSocketFrame(HeaderWord::Make(false, type), topic);
}

std::string topicOf(std::size_t index, std::size_t size) {
  std::string topic = fmt::format("topic {:08} ", index);
  topic.resize(std::max(size, topic.size()), '.');
  return topic;
}

class SubscriptionChurn : public testing::Test {
 protected:
  std::chrono::milliseconds ServeHonestPeers() {
    const auto took = timeOf([&] {
      EXPECT_EQ(worker_.AskName(), std::to_string(worker_.Pid()));
      const std::string topic = fmt::format("news {}", ++rounds_);
      subscriber_.Send(topic, HeaderType::kSubscribe);
      EXPECT_EQ(subscriber_.Ask(std::string(LimitedWorker::kEmitQuestion) + topic), LimitedWorker::kReached);
      subscriber_.Send(topic, HeaderType::kUnsubscribe);
    });
    return std::chrono::duration_cast<std::chrono::milliseconds>(took);
  }
  bool Reaches(std::string_view topic) {
    return subscriber_.Ask(std::string(LimitedWorker::kEmitQuestion) + std::string(topic)) ==
           LimitedWorker::kReached;
  }

  LimitedWorker worker_{{{"GLIBC_TUNABLES", kReturningAllocator}}};
  Claimant subscriber_{worker_.Port()};
  std::size_t rounds_ = 0;
};

TEST_F(SubscriptionChurn, LeavesNoCountBehind) {
  const int pid = worker_.Pid();
  const int port = worker_.Port();
  using namespace StrangerBounds;
  ServeHonestPeers();
  const std::uint64_t start = privateBytesOf(pid);
  PeakMemory peak(pid);
  std::chrono::milliseconds slowest{};

  // One stranger subscribes to large topics and unsubscribes, each twice, many times its bytes.
  const std::size_t large = kSubscriptionBytesPerPeer / 2;
  const int churner = upgradedFrom(kStrangerAddress, port);
  const std::size_t cycles = 4 * kSubscriptionBytes / large;
  for (std::size_t i = 0; i < cycles; ++i) {
    const std::string topic = topicOf(i, large);
    ASSERT_TRUE(writeAll(churner, subscription(topic) + subscription(topic) +
                                      subscription(topic, HeaderType::kUnsubscribe) +
                                      subscription(topic, HeaderType::kUnsubscribe)));
    if (i % 100 == 0) slowest = std::max(slowest, ServeHonestPeers());
  }
  // Strangers of one address come in turn, each fills its bounds and leaves.
  const std::size_t visitors =
      4 * (kSubscriptionBytes / kSubscriptionSharesPerAddress) / kSubscriptionBytesPerPeer;
  for (std::size_t i = 0; i < visitors; ++i) {
    const int visitor = upgradedFrom(kStrangerAddress, port);
    std::string frames;
    for (std::size_t t = 0; t <= kSubscriptionsPerPeer; ++t) frames += subscription(topicOf(t, 300));
    ASSERT_TRUE(writeAll(visitor, frames));
    ::close(visitor);
    if (i % 20 == 0) slowest = std::max(slowest, ServeHonestPeers());
  }
  EXPECT_TRUE(waitUntil([&] { return unreadFrom(kStrangerAddress, port) == 0; }));
  slowest = std::max(slowest, ServeHonestPeers());
  const std::uint64_t highest = peak.Stop();

  // A newcomer of the same address may still subscribe to as many topics as a stranger may.
  const int newcomer = upgradedFrom(kStrangerAddress, port);
  std::string frames;
  for (std::size_t t = 0; t <= kSubscriptionsPerPeer; ++t) frames += subscription(fmt::format("last {}", t));
  ASSERT_TRUE(writeAll(newcomer, frames));
  EXPECT_TRUE(waitUntil([&] { return Reaches(fmt::format("last {}", kSubscriptionsPerPeer - 1)); }));
  EXPECT_FALSE(Reaches(fmt::format("last {}", kSubscriptionsPerPeer)));
  // And the churner one that fills its bytes.
  ASSERT_TRUE(writeAll(churner, subscription(topicOf(0, kSubscriptionBytesPerPeer - 1024))));
  EXPECT_TRUE(waitUntil([&] { return Reaches(topicOf(0, kSubscriptionBytesPerPeer - 1024)); }));
  ::close(churner);
  ::close(newcomer);
  slowest = std::max(slowest, ServeHonestPeers());
  EXPECT_LT(slowest, kHonestPatience);
  EXPECT_LE(highest, start + kAttackAllowance);
  EXPECT_TRUE(waitUntil([&] { return privateBytesOf(pid) <= start + kGrowthAllowance; }))
      << (privateBytesOf(pid) - start) / 1024 << " KiB more";
  fmt::print(
      "After {} cycles of two subscriptions and two unsubscriptions of {} KiB and {} visitors who filled "
      "their "
      "bounds, the worker went from {} KiB to {} KiB at most and {} KiB after; honest peers waited {} ms at "
      "most.\n",
      cycles, large >> 10, visitors, start >> 10, highest >> 10, privateBytesOf(pid) >> 10, slowest.count());
}

/// A web node's declaration from a stranger.
std::string declarationOf(std::string_view pool, std::string_view identifier) {
  const std::string uid = NodeUid().GetStringView();
  return JSON::JOStream()
      .Add("_", "createNode")
      .Add("pool", pool)
      .Add("identifier", identifier)
      .Add("uuid", uid)
      .Add("uniqueName", uid + "/1")
      .ToString();
}

/// Connections from `source` that each declare a node as soon as they are upgraded.
class Declarers {
 public:
  explicit Declarers(const char* source) : source_(source) {}
  Declarers(const Declarers&) = delete;
  Declarers& operator=(const Declarers&) = delete;
  ~Declarers() { Leave(); }

  void Declare(int port, std::string_view declaration) {
    const int socket = upgradedFrom(source_, port);
    const timeval patience{.tv_sec = kPatience.count() / 1000, .tv_usec = 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    if (!writeAll(socket, webSocketFrame(HeaderWord::Make(false), declaration)))
      throw std::runtime_error("cannot declare");
    sockets_.push_back(socket);
  }
  /// How many were answered with "setId"; each must have been answered.
  std::size_t CountTaken() {
    std::size_t taken = 0;
    for (const int socket : sockets_) {
      std::string input;
      std::array<char, 4096> bytes{};
      while (input.find("setId") == std::string::npos &&
             input.find("createNodeRefused") == std::string::npos &&
             input.find("already exists") == std::string::npos) {
        const ssize_t count = ::recv(socket, bytes.data(), bytes.size(), 0);
        if (count <= 0) break;
        input.append(bytes.data(), static_cast<std::size_t>(count));
      }
      taken += input.find("setId") != std::string::npos;
    }
    return taken;
  }
  void Leave() {
    for (const int socket : sockets_) ::close(socket);
    sockets_.clear();
  }

 private:
  const char* const source_;
  std::vector<int> sockets_;
};

std::string largestDeclaration(std::size_t index) {
  using namespace StrangerBounds;
  std::string pool = fmt::format("pool{:06}-", index), identifier = fmt::format("id{:06}-", index);
  pool.resize(kMaxDeclaredNameBytes, 'x');
  identifier.resize(kMaxDeclaredNameBytes, 'x');
  return declarationOf(pool, identifier);
}

std::chrono::milliseconds timeOfGraph(RawPeer& page, std::size_t& size) {
  std::vector<std::string> answers;
  const auto took = timeOf([&] { answers = page.Request(R"({"_":"graph"})"); });
  size = answers.empty() ? 0 : answers.back().size();
  return std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

TEST(DeclarationChurn, LeavesNoCountBehind) {
  HypervisorProcess hypervisor({.webSocket = true, .variables = {{"GLIBC_TUNABLES", kReturningAllocator}}});
  const int pid = hypervisor.Process().Pid();
  const int port = hypervisor.WebSocketPort();
  RawPeer page(port, RawPeer::Link::kWebSocket);
  std::size_t size = 0;
  timeOfGraph(page, size);
  const std::uint64_t start = privateBytesOf(pid);
  PeakMemory peak(pid);
  std::chrono::milliseconds slowest{};

  // Each round fills a share of the address with the largest declarations, half of them of an identifier
  // that is taken, and leaves: together many times what the address may hold.
  using namespace StrangerBounds;
  const std::size_t perRound =
      kDeclaredBytesOfAddress / 4 /
      (kDeclarationOverheadBytes + kDeclarationTextWeight * largestDeclaration(0).size());
  constexpr std::size_t kRounds = 16;
  std::size_t index = 0;
  for (std::size_t round = 0; round < kRounds; ++round) {
    Declarers crowd(kStrangerAddress);
    for (std::size_t i = 0; i < perRound; ++i, ++index)
      crowd.Declare(port, i % 2 == 0 ? largestDeclaration(index) : largestDeclaration(0));
    EXPECT_GE(crowd.CountTaken(), perRound / 2) << "round " << round;
    slowest = std::max(slowest, timeOfGraph(page, size));
  }
  const std::uint64_t highest = peak.Stop();

  // The address may still declare all that it may hold, and an honest page declares.
  {
    Declarers crowd(kStrangerAddress);
    const std::size_t fitting =
        kDeclaredBytesOfAddress /
        (kDeclarationOverheadBytes + kDeclarationTextWeight * largestDeclaration(0).size());
    for (std::size_t i = 0; i < fitting; ++i) crowd.Declare(port, largestDeclaration(++index));
    EXPECT_EQ(crowd.CountTaken(), fitting);
    RawPeer honest(port, RawPeer::Link::kWebSocket);
    honest.Declare("honest");
  }
  slowest = std::max(slowest, timeOfGraph(page, size));
  EXPECT_LT(slowest, kHonestPatience);
  EXPECT_TRUE(waitUntil([&] { return privateBytesOf(pid) <= start + kGrowthAllowance; }))
      << (privateBytesOf(pid) - start) / 1024 << " KiB more";
  fmt::print(
      "After {} rounds of {} declarations, the hypervisor went from {} KiB to {} KiB at most and {} KiB "
      "after; "
      "the page waited {} ms at most for its graph.\n",
      kRounds, perRound, start >> 10, highest >> 10, privateBytesOf(pid) >> 10, slowest.count());
}

}  // namespace
}  // namespace QZ
