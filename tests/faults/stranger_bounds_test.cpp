// What a stranger on a WebSocket port can make a process hold has a bound, and goes when the stranger goes:
// an upgrade that never ends, answers that it never reads, requests that come faster than they are handled.

#include "transport/stranger_bounds.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <qz/node/context.h>
#include <qz/node/node.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "claimant.h"
#include "engine/client.h"
#include "engine/outputs.h"
#include "engine/queued_message.h"
#include "engine/send_buffer.h"
#include "engine/socket_listener.h"
#include "footprint.h"
#include "serving_role.h"
#include "strangers.h"
#include "support/child_process.h"
#include "support/hypervisor_process.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"
#include "transport/socket.h"
#include "web_socket_worker.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;

constexpr char kPool[] = "bounded";
constexpr std::string_view kNameQuestion = "name?";
/// Growth may be negative.
constexpr auto kAllowance = static_cast<std::int64_t>(kGrowthAllowance);
/// "big <n>" is answered with <n> and kBigAnswerSize bytes more.
constexpr std::string_view kBigQuestion = "big ";
constexpr std::size_t kBigAnswerSize = 64 * 1024;
/// Takes the worker a millisecond to answer, whatever follows.
constexpr std::string_view kSlowQuestion = "slow";

/// Answers the questions above.
class Answerer final : public LocalWebSocketNode {
 public:
  Answerer() : LocalWebSocketNode(kPool) {}

 private:
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override {
    const std::string request = text.ToString();
    if (request == kNameQuestion) return channel.AnswerText(kPool);
    if (request.starts_with(kBigQuestion)) {
      return channel.AnswerText(request.substr(kBigQuestion.size()) + std::string(kBigAnswerSize, '.'));
    }
    if (request.starts_with(kSlowQuestion)) {
      std::this_thread::sleep_for(1ms);
      return channel.AnswerText("done");
    }
    return kOk;
  }
};

/// Says on which port its node listens for WebSocket peers once the node is connected.
QZ_ROLE(AnsweringWorker) { return serveOnWebSocket(new Answerer); }

/// A hypervisor with a WebSocket port, and a worker with one.
class StrangerBounds : public testing::Test {
 protected:
  StrangerBounds()
      : worker_(role("AnsweringWorker"), hypervisor_.ClientVariables()),
        workerPort_(webSocketPortOf(worker_)) {}

  /// What the worker's private memory grew by during `attack`. A visitor is answered before, and after.
  std::int64_t WorkerGrowthDuring(const std::function<void()>& attack) {
    Claimant visitor(workerPort_);
    if (visitor.Ask(kNameQuestion) != kPool) throw std::runtime_error("the worker does not answer");
    const std::uint64_t before = privateBytesOf(worker_.Pid());
    attack();
    const std::uint64_t after = privateBytesOf(worker_.Pid());
    // Handled in order: what the worker took from the attacker before has been answered.
    EXPECT_EQ(visitor.Ask(kNameQuestion), kPool);
    return static_cast<std::int64_t>(after) - static_cast<std::int64_t>(before);
  }

  HypervisorProcess hypervisor_{{.webSocket = true}};
  ChildProcess worker_;
  const int workerPort_;
};

/// Connections that have begun an upgrade request and say no more.
std::vector<std::unique_ptr<Socket>> beginUpgrades(int port, std::size_t count) {
  constexpr std::string_view kFirstLine = "GET / HTTP/1.1\r\n";
  std::vector<std::unique_ptr<Socket>> sockets;
  while (sockets.size() < count) {
    std::unique_ptr<Socket> socket = connectSocket("127.0.0.1", port, false);
    if (!socket || !socket->SendAll(kFirstLine.data(), kFirstLine.size(), kPatience))
      throw std::runtime_error("cannot connect");
    sockets.push_back(std::move(socket));
  }
  return sockets;
}

bool isClosedByPeer(Socket& socket, std::chrono::milliseconds patience) {
  std::array<char, 64> buffer;
  return socket.RecvWaiting(buffer.data(), buffer.size(), patience) < 0;
}

TEST_F(StrangerBounds, AnUpgradeThatIsNotFinishedInTimeLosesItsConnection) {
  constexpr std::size_t kUnfinished = 300;
  struct Victim {
    const char* name;
    int port;
    int pid;
  };
  const Victim victims[] = {{"hypervisor", hypervisor_.WebSocketPort(), hypervisor_.Process().Pid()},
                            {"worker", workerPort_, worker_.Pid()}};
  // Peers that have upgraded keep their connections past the deadline.
  RawPeer page(hypervisor_.WebSocketPort(), RawPeer::Link::kWebSocket);
  Claimant visitor(workerPort_);
  ASSERT_EQ(visitor.Ask(kNameQuestion), kPool);

  std::vector<std::size_t> atStart;
  std::vector<std::vector<std::unique_ptr<Socket>>> unfinished;
  for (const Victim& victim : victims) {
    atStart.push_back(countDescriptors(victim.pid));
    unfinished.push_back(beginUpgrades(victim.port, kUnfinished));
  }
  for (std::size_t i = 0; i < std::size(victims); ++i) {
    SCOPED_TRACE(victims[i].name);
    EXPECT_TRUE(waitUntil([&] { return countDescriptors(victims[i].pid) >= atStart[i] + kUnfinished; }));
  }

  const auto patience = std::chrono::milliseconds(QZ::StrangerBounds::kUpgradeDeadline) + kPatience;
  for (std::size_t i = 0; i < std::size(victims); ++i) {
    SCOPED_TRACE(victims[i].name);
    for (const std::unique_ptr<Socket>& socket : unfinished[i])
      ASSERT_TRUE(isClosedByPeer(*socket, patience));
    EXPECT_TRUE(waitUntil([&] { return countDescriptors(victims[i].pid) <= atStart[i]; }))
        << countDescriptors(victims[i].pid) - atStart[i] << " descriptors more";
  }
  page.Sync();
  EXPECT_EQ(visitor.Ask(kNameQuestion), kPool);
  EXPECT_EQ(Claimant(workerPort_).Ask(kNameQuestion), kPool);
}

// Under the sanitizers freed blocks wait in a quarantine, so that memory proves nothing.

TEST_F(StrangerBounds, ConnectionsThatGoAtOnceCostNoMemory) {
  if (kUnderSanitizers) GTEST_SKIP() << "the sanitizers keep what is freed";
  // Made within an upgrade deadline, they would cost the worker some 12 MB if it kept anything of each.
  constexpr std::size_t kConnections = 200'000;
  const std::int64_t growth = WorkerGrowthDuring([&] {
    for (std::size_t i = 0; i < kConnections; ++i) connectAndReset(workerPort_);
  });
  EXPECT_LT(growth, kAllowance) << growth << " bytes more";
}

/// What the worker holds for a peer that asks for the name and never reads, once it has stopped reading from
/// it, as its bounds set it. It stops once more than kBehindBytes waits for the peer. By then it may have
/// read what waits to be dispatched, at most kUndispatchedBytes and the reading round that passed it, and
/// what it has answered but not yet flushed, which waited at the flush before or came in one round since:
/// each of those requests is to be answered at the cost of an answer. The transport holds what it took
/// besides.
constexpr std::uint64_t kReadBeforeStopping =
    QZ::StrangerBounds::kUndispatchedBytes + 2 * QZ::StrangerBounds::kReadingRound;
constexpr std::uint64_t kNameRequestCost = kNameQuestion.size() + kQueuedMessageOverhead;
constexpr std::uint64_t kNameAnswerCost = std::char_traits<char>::length(kPool) + kQueuedMessageOverhead;
constexpr auto kHeldForADeafPeer = static_cast<std::int64_t>(
    QZ::StrangerBounds::kBehindBytes + kReadBeforeStopping / kNameRequestCost * kNameAnswerCost +
    SendBuffer::kFullSize);

TEST_F(StrangerBounds, AWorkerStopsReadingFromAPeerThatAsksAndNeverReads) {
  if (kUnderSanitizers) GTEST_SKIP() << "the sanitizers keep what is freed";
  // Each answer costs the worker far more than its request costs the peer. The worker's socket may take in
  // tens of MiB of requests first (net.ipv4.tcp_rmem), so the peer writes until nothing more is taken: the
  // worker has stopped reading, and its socket is full.
  constexpr std::size_t kMostRequests = 16'000'000;
  constexpr std::uint32_t kBatch = 1000;
  std::string batch;
  for (std::uint32_t number = 1; number <= kBatch; ++number)
    batch += webSocketFrame(HeaderWord::Make(false, number, HeaderType::kRequest), kNameQuestion);
  Claimant visitor(workerPort_);
  ASSERT_EQ(visitor.Ask(kNameQuestion), kPool);
  const std::uint64_t before = privateBytesOf(worker_.Pid());
  Deaf deaf(workerPort_);
  std::size_t sent = 0;
  while (sent < kMostRequests && deaf.Write(batch)) sent += kBatch;
  EXPECT_LT(sent, kMostRequests) << "the worker reads on";

  // It keeps what it holds for the peer, which is still there, and gives back what it used on the way.
  const auto growth = [&] { return static_cast<std::int64_t>(privateBytesOf(worker_.Pid()) - before); };
  EXPECT_TRUE(waitUntil([&] { return growth() <= kHeldForADeafPeer; }))
      << growth() << " bytes more, where " << kHeldForADeafPeer << " are allowed, after " << sent
      << " requests";
  EXPECT_EQ(visitor.Ask(kNameQuestion), kPool);
  std::printf("After %zu requests the worker had grown by %lld bytes, of %lld allowed\n", sent,
              static_cast<long long>(growth()), static_cast<long long>(kHeldForADeafPeer));
}

TEST_F(StrangerBounds, AWorkerStopsReadingFromAPeerThatAsksFasterThanItIsAnswered) {
  if (kUnderSanitizers) GTEST_SKIP() << "the sanitizers keep what is freed";
  // 64 MB, which the worker would take in far sooner than it handles a tenth of it.
  constexpr std::size_t kFlood = 1000;
  const std::string slow = std::string(kSlowQuestion) + std::string(64 * 1024, ' ');
  Deaf deaf(workerPort_);
  // It goes on reading as it catches up, so that every request gets through.
  const std::int64_t growth = WorkerGrowthDuring([&] {
    for (std::uint32_t number = 1; number <= kFlood; ++number) ASSERT_TRUE(deaf.Ask(slow, number));
  });
  EXPECT_LT(growth, kAllowance) << growth << " bytes more";
}

TEST_F(StrangerBounds, APeerThatReadsLateGetsEveryAnswerInOrder) {
  // Far more than what may wait for a stranger before the worker stops reading from it.
  constexpr std::size_t kRequests = 200;
  Claimant late(workerPort_);
  std::uint32_t last = 0;
  for (std::size_t i = 0; i < kRequests; ++i)
    last = late.SendRequest(std::string(kBigQuestion) + std::to_string(i));
  std::this_thread::sleep_for(1s);
  const std::vector<std::string> answers = late.AnswersUntil(last);
  ASSERT_EQ(answers.size(), kRequests);
  for (std::size_t i = 0; i < kRequests; ++i) {
    EXPECT_EQ(answers[i], std::to_string(i) + std::string(kBigAnswerSize, '.'));
  }
  // Reading again once the backlog is gone.
  EXPECT_EQ(late.Ask(kNameQuestion), kPool);
}

}  // namespace
}  // namespace QZ
