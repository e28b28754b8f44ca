// A stranger that subscribes to thousands of long topics, on one connection or on many, costs a worker that
// has a memory limit and a hypervisor a bounded share of their memory, while an honest subscriber of the
// worker keeps its subscriptions and honest peers are served.

#include <fmt/format.h>
#include <gmock/gmock.h>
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

#include "claimant.h"
#include "footprint.h"
#include "limited_worker.h"
#include "strangers.h"
#include "support/json_text.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

/// Each of the stranger's topics: within what the hypervisor takes from a WebSocket peer.
constexpr std::size_t kTopicSize = 60 * 1024;

/// A tenth under the sanitizers, which make each message costlier to handle.
std::size_t subscriptionsAtMost(std::size_t count) { return kUnderSanitizers ? count / 10 : count; }

/// Connections from kStrangerAddress that subscribe to topics of kTopicSize in turns and never read.
class SubscribingCrowd {
 public:
  SubscribingCrowd(int port, std::size_t connections) {
    for (std::size_t i = 0; i < connections; ++i) {
      const int socket = connectFrom(kStrangerAddress, port);
      if (socket < 0) throw std::runtime_error("cannot connect");
      sockets_.push_back(socket);
      const timeval patience{.tv_sec = kPatience.count() / 1000, .tv_usec = 0};
      ::setsockopt(socket, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
      ::setsockopt(socket, SOL_SOCKET, SO_SNDTIMEO, &patience, sizeof patience);
      if (!Write(socket, kWebSocketUpgrade)) throw std::runtime_error("cannot ask for the upgrade");
      std::string answer;
      std::array<char, 1024> bytes{};
      for (ssize_t count = 0; answer.find("\r\n\r\n") == std::string::npos;
           answer.append(bytes.data(), count)) {
        if ((count = ::recv(socket, bytes.data(), bytes.size(), 0)) <= 0)
          throw std::runtime_error("no upgrade: " + answer);
      }
    }
  }
  SubscribingCrowd(const SubscribingCrowd&) = delete;
  SubscribingCrowd& operator=(const SubscribingCrowd&) = delete;
  ~SubscribingCrowd() { Leave(); }

  /// Subscribes to `count` topics that all differ, and returns how many the other side took.
  std::size_t Subscribe(std::size_t count) {
    std::string topic(kTopicSize, '.');
    for (std::size_t i = 0; i < count; ++i) {
      const std::string number = fmt::format("{:08}", i);
      topic.replace(0, number.size(), number);
      if (!Write(sockets_[i % sockets_.size()],
                 webSocketFrame(HeaderWord::Make(false, HeaderType::kSubscribe), topic)))
        return i;
    }
    return count;
  }

  void Leave() {
    for (const int socket : sockets_) ::close(socket);
    sockets_.clear();
  }

 private:
  static bool Write(int socket, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t sent = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (sent <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
  }

  std::vector<int> sockets_;
};

enum class Victim { kHypervisor, kWorker };

struct Attack {
  const char* name;
  Victim victim;
  std::size_t subscriptions;
  std::size_t connections;
};

class SubscriptionBounds : public testing::TestWithParam<Attack> {
 protected:
  /// Besides the page and the client, an honest subscriber of the worker subscribes to a topic, has it
  /// emitted on, and unsubscribes.
  void ServeHonestPeers() {
    const std::string topic = fmt::format("news {}", ++rounds_);
    honest_.Serve("subscriber", [&] {
      subscriber_.Send(topic, HeaderType::kSubscribe);
      EXPECT_EQ(subscriber_.Ask(std::string(LimitedWorker::kEmitQuestion) + topic), LimitedWorker::kReached);
      subscriber_.Send(topic, HeaderType::kUnsubscribe);
    });
  }

  HonestPeers honest_;
  LimitedWorker& worker_ = honest_.Worker();
  HypervisorProcess& hypervisor_ = honest_.Hypervisor();
  Claimant subscriber_{worker_.Port()};
  std::size_t rounds_ = 0;
};

TEST_P(SubscriptionBounds, AStrangersSubscriptionsCostABoundedShare) {
  const Attack& attack = GetParam();
  const bool atWorker = attack.victim == Victim::kWorker;
  const int pid = atWorker ? worker_.Pid() : hypervisor_.Process().Pid();
  const int port = atWorker ? worker_.Port() : hypervisor_.WebSocketPort();
  const std::size_t subscriptions = subscriptionsAtMost(attack.subscriptions);

  ServeHonestPeers();
  const std::size_t descriptors = countDescriptors(pid);
  const std::uint64_t start = privateBytesOf(pid);
  PeakMemory peak(pid);
  SubscribingCrowd crowd(port, attack.connections);
  auto subscribing = std::async(std::launch::async, [&] { return crowd.Subscribe(subscriptions); });
  while (subscribing.wait_for(std::chrono::seconds(0)) != std::future_status::ready && !HasFailure())
    ServeHonestPeers();
  const std::size_t sent = subscribing.get();
  ASSERT_TRUE(isRunning(pid)) << "ended once it had taken " << sent << " subscriptions\n"
                              << hypervisor_.Process().Output();
  EXPECT_EQ(sent, subscriptions);
  // The engine dispatches in the order it reads: once it has read all of the stranger's, an honest round
  // follows what it sent.
  EXPECT_TRUE(waitUntil([&] { return unreadFrom(kStrangerAddress, port) == 0 || !isRunning(pid); }));
  ServeHonestPeers();
  ASSERT_TRUE(isRunning(pid)) << hypervisor_.Process().Output();
  const std::uint64_t held = privateBytesOf(pid);
  const std::uint64_t during = std::max(peak.Stop(), held);
  EXPECT_LE(during, start + kAttackAllowance) << (during - start) / 1024 << " KiB more";

  crowd.Leave();
  // What the victim held for the crowd goes once it has closed the crowd's connections.
  EXPECT_TRUE(descriptorsBackTo(pid, descriptors));
  EXPECT_TRUE(memoryBackTo(pid, start));
  ServeHonestPeers();
  EXPECT_FALSE(worker_.WasKilled());
  fmt::print(
      "After {} subscriptions of {} KiB on {} connections the {} went from {} KiB to {} KiB, at most {} KiB, "
      "and {} KiB once they had gone. The honest peers waited {} ms at most.\n",
      subscriptions, kTopicSize >> 10, attack.connections, atWorker ? "worker" : "hypervisor", start >> 10,
      held >> 10, during >> 10, privateBytesOf(pid) >> 10,
      std::chrono::duration_cast<std::chrono::milliseconds>(honest_.Slowest()).count());
}

INSTANTIATE_TEST_SUITE_P(Strangers, SubscriptionBounds,
                         testing::Values(Attack{"Worker", Victim::kWorker, 20'000, 1},
                                         Attack{"WorkerFromMany", Victim::kWorker, 20'000, 200},
                                         Attack{"Hypervisor", Victim::kHypervisor, 5'000, 1},
                                         Attack{"HypervisorFromMany", Victim::kHypervisor, 5'000, 50}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace QZ
