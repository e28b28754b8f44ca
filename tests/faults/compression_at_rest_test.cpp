// Thousands of idle connections of one stranger that agreed to compression cost a hypervisor and a worker
// that has a memory limit a bounded share of their memory, while an honest page beside them asks for the
// graph with compression both ways and an honest client is served by the worker.
// COMPRESSED_CONNECTIONS sets the size of the crowd.

#include <arpa/inet.h>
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
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <qz/core/binary.h>
#include <qz/core/json/jostream.h>
#include <qz/node/context.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "footprint.h"
#include "platform/descriptor.h"
#include "platform/file_system.h"
#include "platform/kernel_text.h"
#include "strangers.h"
#include "support/child_process.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/named_node.h"
#include "support/wait.h"
#include "system/command_line.h"
#include "transport/connection_quota.h"
#include "transport/deflate.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "transport/stranger_holdings.h"
#include "web_page.h"
#include "web_socket_worker.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr char kPool[] = "guarded";
constexpr int kWorkerLimitInMB = 256;
constexpr std::string_view kGraph = R"({"_":"graph"})";
constexpr std::string_view kKilled = "was killed at its memory limit";
/// What a page offers that lets the other side choose the window that it compresses with.
constexpr char kBrowserOffer[] = "permessage-deflate; client_max_window_bits";
/// The topic of each stranger's only message, an unsubscription that both victims drop in silence: longer
/// than the widest window, which it fills.
constexpr std::size_t kTopicSize = 40 * 1024;

std::size_t crowdSize() { return strangersAtMost(countFromEnvironment("COMPRESSED_CONNECTIONS", 3000)); }

/// A worker of kPool that listens for WebSocket peers, is named after its pid, and says where it listens.
QZ_ROLE(CompressingWorker) {
  NodesLauncher launcher{Context()};
  NamedNode& node =
      NamedNode::Launch(launcher, kPool, std::to_string(::getpid()),
                        NodeSettings().SetConnectionType(ConnectionType::kWebSocket).SetOnlyLocal());
  std::printf("%s%s\n", kListeningOn, PrivateServices::GetUrl(node, ConnectionType::kWebSocket).c_str());
  std::fflush(stdout);
  launcher.WaitAll();
  return 0;
}

std::string guardedPool() {
  return JSON::JOStream()
      .Add("names", std::vector<std::string>{kPool})
      .Add("ignoreOverload", true)
      .Add("launcher", JSON::JOStream()
                           .Add("executable", joinCommandLine(role("CompressingWorker")))
                           .Add("hardMemoryLimitInMB", kWorkerLimitInMB))
      .ToString();
}

void raiseSoftLimit(int pid) {
  rlimit limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  limit.rlim_cur = limit.rlim_max;
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &limit, nullptr), 0);
}

/// The bytes that the connections from `source` to `port` on loopback have brought and that the process
/// that listens there has not read yet.
std::size_t unreadFrom(const char* source, int port) {
  std::array<std::uint8_t, 4> bytes{};
  ::inet_pton(AF_INET, source, bytes.data());
  const std::string peer = fmt::format("{:02X}{:02X}{:02X}{:02X}:", bytes[3], bytes[2], bytes[1], bytes[0]);
  const std::string local = fmt::format(":{:04X}", port);
  std::size_t unread = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string text = Platform::readWholeFile(table).value_or("");
    for (const std::string_view line : Platform::splitFields(text, "\n")) {
      const std::vector<std::string_view> fields = Platform::splitFields(line);
      // sl, local address, remote address, state, tx_queue:rx_queue.
      if (fields.size() < 5 || !fields[1].ends_with(local) || fields[2].find(peer) == std::string_view::npos)
        continue;
      unread += std::stoul(std::string(fields[4].substr(fields[4].find(':') + 1)), nullptr, 16);
    }
  }
  return unread;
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
  CompressionAtRest()
      : hypervisor_({.settings = provisioningOf({guardedPool()}),
                     .webSocket = true,
                     .variables = {{"GLIBC_TUNABLES", kReturningAllocator}}}),
        launcher_(Context(hypervisor_.WebSocketAddress(), false)),
        client_(NamedNode::Launch(launcher_, "client")),
        worker_(client_.Select(kPool)) {}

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
    const Clock::duration clientTime = timeOf([&] { EXPECT_EQ(client_.AskName(worker_), workerName_); });
    EXPECT_LT(clientTime, kHonestPatience) << "the client";
    slowest_ = std::max({slowest_, pageTime, clientTime});
  }

  HypervisorProcess hypervisor_;
  NodesLauncher launcher_;
  NamedNode& client_;
  const NodeId worker_;
  std::string workerName_;
  Clock::duration slowest_{};
};

TEST_P(CompressionAtRest, IdleCompressedConnectionsOfAStrangerCostABoundedShare) {
  const std::size_t connections = crowdSize();
  Platform::raiseDescriptorLimit();
  workerName_ = client_.AskName(worker_);
  ASSERT_NE(workerName_, "");
  const int workerPid = std::stoi(workerName_);
  const int workerPort = webSocketPortOf(hypervisor_.Process());
  const bool atWorker = GetParam() == Victim::kWorker;
  const int pid = atWorker ? workerPid : hypervisor_.Process().Pid();
  const int port = atWorker ? workerPort : hypervisor_.WebSocketPort();
  // One address may hold a share of what strangers may, which must be more than the crowd.
  raiseSoftLimit(pid);
  rlimit limit{};
  ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, nullptr, &limit), 0);
  const std::size_t share =
      (limit.rlim_cur - limit.rlim_cur / kReservedDescriptorsDivisor) / kStrangerSharesPerAddress;
  if (share < connections + 16)
    GTEST_SKIP() << "The hard limit of descriptors is too low: " << limit.rlim_max;

  // The first exchanges make what later ones reuse.
  ServeHonestPeers();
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
  EXPECT_TRUE(waitUntil([&] { return privateBytesOf(pid) <= start + kGrowthAllowance; }))
      << (privateBytesOf(pid) - start) / 1024 << " KiB more";
  ServeHonestPeers();
  EXPECT_EQ(hypervisor_.Process().Output().find(kKilled), std::string::npos);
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

}  // namespace
}  // namespace QZ
