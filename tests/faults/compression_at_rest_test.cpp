// Thousands of idle connections of one stranger that agreed to compression cost a hypervisor and a worker
// that has a memory limit a bounded share of their memory, while an honest page beside them asks for the
// graph with compression both ways and an honest client is served by the worker.
// COMPRESSED_CONNECTIONS sets the size of the crowd.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/binary.h>

#include "footprint.h"
#include "limited_worker.h"
#include "platform/descriptor.h"
#include "strangers.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/wait.h"
#include "transport/connection_quota.h"
#include "transport/deflate.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "transport/stranger_bounds.h"
#include "transport/stranger_holdings.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kGraph = R"({"_":"graph"})";
/// What a page offers that lets the other side choose the window that it compresses with.
constexpr char kBrowserOffer[] = "permessage-deflate; client_max_window_bits";
/// The topic of each stranger's only message, an unsubscription that both victims drop in silence: longer
/// than the widest window, which it fills.
constexpr std::size_t kTopicSize = 40 * 1024;

std::size_t crowdSize() { return strangersAtMost(countFromEnvironment("COMPRESSED_CONNECTIONS", 3000)); }

void raiseSoftLimit(int pid) {
  rlimit limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
}

/// Connections from kStrangerAddress that ask for compression, and where they get it send one compressed
/// message whose inflating fills a window, then never read again nor answer a ping.
class CompressedCrowd {
 public:
  CompressedCrowd(int port, std::size_t count) : port_(port) {
    Binary topic = Binary::Copy(std::string(kTopicSize, 't'));
    if (!Deflater::InitDeflate(15, true)->CompressMessage(HeaderWord::Make(false, HeaderType::kUnsubscribe),
                                                          topic))
      throw std::runtime_error("cannot compress");
    const std::string message = WebPage::Frame(0xC2, topic.ToString(), true);
    for (std::size_t i = 0; i < count; ++i) Join(message);
  }
  CompressedCrowd(const CompressedCrowd&) = delete;
  CompressedCrowd& operator=(const CompressedCrowd&) = delete;
  ~CompressedCrowd() { Leave(); }

  std::size_t Held() const { return sockets_.size(); }
  std::size_t Compressed() const { return compressed_; }
  /// Whether the other side has read all that the crowd sent.
  bool IsRead() const { return unreadFrom(kStrangerAddress, port_) == 0; }
  void Leave() {
    for (const int socket : sockets_) ::close(socket);
    sockets_.clear();
  }

 private:
  void Join(const std::string& message) {
    const int socket = connectFrom(kStrangerAddress, port_);
    if (socket < 0) return;
    const timeval patience{.tv_sec = kPatience.count() / 1000, .tv_usec = 0};
    ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
    const std::string request = std::string(kWebSocketUpgrade.substr(0, kWebSocketUpgrade.size() - 2)) +
                                "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n";
    std::string answer;
    if (::send(socket, request.data(), request.size(), MSG_NOSIGNAL) > 0) {
      std::array<char, 1024> bytes{};
      for (ssize_t count = 0; answer.find("\r\n\r\n") == std::string::npos;
           answer.append(bytes.data(), count)) {
        if ((count = ::recv(socket, bytes.data(), bytes.size(), 0)) <= 0) break;
      }
    }
    if (answer.find("\r\n\r\n") == std::string::npos) {
      ::close(socket);
      return;
    }
    sockets_.push_back(socket);
    if (answer.find("permessage-deflate") == std::string::npos) return;
    ++compressed_;
    ::send(socket, message.data(), message.size(), MSG_NOSIGNAL);
  }

  const int port_;
  std::vector<int> sockets_;
  std::size_t compressed_ = 0;
};

enum class Victim { kHypervisor, kWorker };

class CompressionAtRest : public testing::TestWithParam<Victim> {
 protected:
  /// An honest page, which asks for the graph with compression both ways, and the honest client, which the
  /// worker answers. Fails when either waits longer than an honest peer may.
  void ServeHonestPeers() {
    const auto start = Clock::now();
    WebPage page(hypervisor_.WebSocketPort(), {.compression = true, .offer = kBrowserOffer});
    const std::string graph = page.Ask(kGraph, true);
    const auto pageTime = Clock::now() - start;
    EXPECT_EQ(parseJson(graph).ReadInt32("port"), hypervisor_.Port());
    EXPECT_GE(page.CompressedFrames(), 1U) << "the graph came uncompressed";
    EXPECT_LT(pageTime, kHonestPatience) << "the page";
    const Clock::duration clientTime =
        timeOf([&] { EXPECT_EQ(worker_.AskName(), std::to_string(worker_.Pid())); });
    EXPECT_LT(clientTime, kHonestPatience) << "the client";
    slowest_ = std::max({slowest_, pageTime, clientTime});
  }

  LimitedWorker worker_{{{"GLIBC_TUNABLES", kReturningAllocator}}};
  HypervisorProcess& hypervisor_ = worker_.Hypervisor();
  Clock::duration slowest_{};
};

TEST_P(CompressionAtRest, IdleCompressedConnectionsOfAStrangerCostABoundedShare) {
  const std::size_t connections = crowdSize();
  Platform::raiseDescriptorLimit();
  const bool atWorker = GetParam() == Victim::kWorker;
  const int pid = atWorker ? worker_.Pid() : hypervisor_.Process().Pid();
  const int port = atWorker ? worker_.Port() : hypervisor_.WebSocketPort();
  // One address may hold a share of what strangers may, which must be more than the crowd.
  raiseSoftLimit(pid);
  rlimit limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  const std::size_t share = (limit.rlim_cur - limit.rlim_cur / StrangerBounds::kReservedDescriptorsDivisor) /
                            StrangerBounds::kDescriptorSharesPerAddress;
  if (share < connections + 16)
    GTEST_SKIP() << "The hard limit of descriptors is too low: " << limit.rlim_max;

  // The first exchanges make what later ones reuse.
  ServeHonestPeers();
  const std::size_t descriptors = countDescriptors(pid);
  const std::uint64_t start = privateBytesOf(pid);
  PeakMemory peak(pid);
  auto attack =
      std::async(std::launch::async, [&] { return std::make_unique<CompressedCrowd>(port, connections); });
  while (attack.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !HasFailure())
    ServeHonestPeers();
  const std::unique_ptr<CompressedCrowd> crowd = attack.get();
  ASSERT_TRUE(isRunning(pid)) << "killed once " << crowd->Compressed()
                              << " connections had agreed to compression\n"
                              << hypervisor_.Process().Output();
  EXPECT_TRUE(waitUntil([&] { return crowd->IsRead() || !isRunning(pid); }));
  ServeHonestPeers();
  ASSERT_TRUE(isRunning(pid)) << hypervisor_.Process().Output();
  const std::uint64_t held = privateBytesOf(pid);
  const std::uint64_t during = std::max(peak.Stop(), held);
  EXPECT_EQ(crowd->Held(), connections);
  // The crowd asks for the widest window, which its inflaters keep between messages.
  EXPECT_LE(crowd->Compressed(), compressionStates().GetShareOfAddress() / InflateTerms{}.GetStateBytes());
  EXPECT_LE(during, start + kAttackAllowance) << (during - start) / 1024 << " KiB more";

  crowd->Leave();
  // What the victim held for the crowd goes once it has closed the crowd's connections.
  EXPECT_TRUE(descriptorsBackTo(pid, descriptors));
  EXPECT_TRUE(memoryBackTo(pid, start));
  ServeHonestPeers();
  EXPECT_FALSE(worker_.WasKilled());
  fmt::print(
      "{} of {} connections to the {} agreed to compression; it went from {} KiB to {} KiB, at most {} KiB, "
      "and {} KiB once they had gone. The honest peers waited {} ms at most.\n",
      crowd->Compressed(), connections, atWorker ? "worker" : "hypervisor", start >> 10, held >> 10,
      during >> 10, privateBytesOf(pid) >> 10,
      std::chrono::duration_cast<std::chrono::milliseconds>(slowest_).count());
}

INSTANTIATE_TEST_SUITE_P(Victims, CompressionAtRest, testing::Values(Victim::kHypervisor, Victim::kWorker),
                         [](const auto& info) {
                           return std::string(info.param == Victim::kWorker ? "Worker" : "Hypervisor");
                         });

/// Text that deflate packs to about a third.
std::string wordsOf(std::size_t size) {
  static constexpr const char* kWords[] = {"select ", "worker ", "pool ", "answer ", "request ",
                                           "page ",   "frame ",  "node ", "0123 ",   "{\"_\":1} "};
  std::mt19937 random(7);
  std::string text;
  while (text.size() < size) text += kWords[random() % std::size(kWords)];
  text.resize(size);
  return text;
}

/// A page that lets the server choose its window, as a browser does, is asked for a narrower one, and goes on
/// sending and receiving compressed messages as large as a page is known to send.
TEST(CompressionOfAPage, ABrowsersOfferCarriesLargeMessagesBothWays) {
  EchoingWorker worker;
  WebPage page(worker.Port(), {.compression = true, .offer = kBrowserOffer});
  const std::string request = std::string(kWeighQuestion) + wordsOf(std::size_t{39} << 18);
  EXPECT_EQ(page.Ask(request, true), weightOf(request));
  const std::string echoed = wordsOf(std::size_t{900} << 10);
  EXPECT_EQ(page.Ask(std::string(kEchoQuestion) + echoed, true), echoed);
  EXPECT_EQ(page.CompressedFrames(), 4U);
}

}  // namespace
}  // namespace QZ
