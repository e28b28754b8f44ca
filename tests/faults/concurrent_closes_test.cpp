// Ids closed by one thread while others send through them. Many threads of a worker that make, use and close
// ids of one peer at once, and close an id while a waiting send is on its way through it: each id closes
// alone, a send whose request left is never reported as dropped, and nothing waits past the answer. Waiting
// sends on pending ids that are closed, or whose node stops, all learn that their requests never left.
// FAULT_TEST_CYCLES scales the rounds down.

#include <gmock/gmock.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <qz/node/node.h>
#include <qz/node/node_pool.h>
#include <qz/node/nodes_launcher.h>

#include "footprint.h"
#include "serving_role.h"
#include "support/child_process.h"
#include "support/hypervisor_process.h"
#include "support/recording_node.h"
#include "support/wait.h"

namespace QZ::Testing {
namespace {

constexpr char kPool[] = "storm";
constexpr char kStorm[] = "storm";
constexpr char kEcho[] = "echo?";
constexpr std::size_t kThreads = 8;
constexpr std::size_t kRounds = 300;
constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());

/// On `kStorm`, answers later, from a thread of its own, with the number of results that broke a promise.
class Stormer final : public Node {
 public:
  Stormer() : Node(kPool) {}
  ~Stormer() override {
    if (storm_.joinable()) storm_.join();
  }

  std::atomic<bool> connected = false;

 private:
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override {
    if (text != kStorm || storm_.joinable()) return kOk;
    storm_ = std::thread([this, peer = channel.GetId(), asker = channel] {
      asker.AnswerText("broken " + std::to_string(Storm(peer)));
    });
    return kOk;
  }
  void OnHypervisorConnect() override { connected = true; }

  std::size_t Storm(const ChannelId& peer) {
    std::atomic<std::size_t> broken = 0;
    const std::size_t rounds = faultTestCycles(kRounds);
    std::vector<std::thread> threads;
    for (std::size_t thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&] {
        for (std::size_t round = 0; round < rounds; ++round) broken += Round(peer);
      });
    }
    for (std::thread& thread : threads) thread.join();
    return broken;
  }

  /// The promises that one round broke.
  std::size_t Round(const ChannelId& peer) {
    std::size_t broken = 0;
    const auto expect = [&](bool kept, const char* what) {
      if (kept) return;
      ++broken;
      std::printf("broken: %s\n", what);
    };
    NodeId kept;
    NodeId closed;
    NodeId dropped;
    expect(GetNodeId(peer, kept) == kOk && GetNodeId(peer, closed) == kOk && GetNodeId(peer, dropped) == kOk,
           "an id of the peer");
    expect(closed.Close() == kOk, "the first close");
    expect(closed.Close() == kFail, "the second close");
    expect(SendText(kept, "beside") == kOk, "a send beside a closed id");

    // The request leaves before the close, or the send finds the id closed: never a drop, never a wait.
    std::atomic<ResultCode> closing = kOk;
    std::thread closer([&] { closing = kept.Close(); });
    const ResultCode waited = SendTextAndWaitWithTimeout(kept, kEcho, kPatienceMs);
    closer.join();
    expect(waited == kOk || waited == kFail, "a waiting send through an id being closed");
    expect(closing == kOk, "a close beside a waiting send");
    expect(SendTextAndWaitWithTimeout(dropped, kEcho, kPatienceMs) == kOk, "a waiting send on another id");
    return broken;
  }

  std::thread storm_;
};

QZ_ROLE(Stormer) { return serveWhenConnected(new Stormer); }

TEST(ConcurrentCloses, IdsOfOnePeerCloseAloneAndWaitingSendsEndUnderConcurrentCloses) {
  HypervisorProcess hypervisor;
  ChildProcess worker(role("Stormer"), hypervisor.ClientVariables());
  ASSERT_TRUE(worker.WaitForOutput("ready"));
  NodesLauncher launcher{Context(hypervisor.Port())};
  RecordingNode& client = *new RecordingNode("client");
  std::atomic<std::size_t> echoes = 0;
  client.onMessage = [&](const Message& message, Channel& channel) {
    if (message == Message(kEcho)) {
      ++echoes;
      channel.AnswerText("echo");
    }
  };
  ASSERT_TRUE(launcher.Launch(client));
  ASSERT_TRUE(client.events.WaitFor("OnHypervisorConnect"));
  NodePool pool;
  NodeId id;
  ASSERT_EQ(client.Connect(kPool, pool), kOk);
  ASSERT_EQ(pool.Select(id), kOk);

  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(client.SendTextAndWaitWithTimeout(id, kStorm, 10 * kPatienceMs), kOk);
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  EXPECT_THAT(client.Texts(), testing::Contains("broken 0")) << worker.Output().substr(0, 2000);
  std::printf("%zu threads of %zu rounds in %.2f s, %zu requests answered\n", kThreads,
              faultTestCycles(kRounds), took.count(), echoes.load());
}

/// Sends and waits on `ids`, one thread each, runs `meanwhile` once all have sent, and returns their results.
std::vector<ResultCode> waitOnAll(Node& node, const std::vector<NodeId>& ids,
                                  const std::function<void()>& meanwhile) {
  std::vector<ResultCode> results(ids.size(), kOk);
  std::atomic<std::size_t> sending = 0;
  std::vector<std::thread> threads;
  for (std::size_t index = 0; index < ids.size(); ++index) {
    threads.emplace_back([&, index] {
      ++sending;
      results[index] = node.SendTextAndWaitWithTimeout(ids[index], kEcho, kPatienceMs);
    });
  }
  EXPECT_TRUE(waitUntil([&] { return sending == ids.size(); }));
  meanwhile();
  for (std::thread& thread : threads) thread.join();
  return results;
}

TEST(ConcurrentCloses, WaitingSendsOnPendingIdsFailWhenTheIdsCloseOrTheNodeStops) {
  constexpr char kNobody[] = "nobody";
  constexpr std::size_t kWaiters = 16;
  HypervisorProcess hypervisor;
  NodesLauncher launcher{Context(hypervisor.Port())};
  RecordingNode& client = *new RecordingNode("client");
  ASSERT_TRUE(launcher.Launch(client));
  ASSERT_TRUE(client.events.WaitFor("OnHypervisorConnect"));
  NodePool pool;
  ASSERT_EQ(client.Connect(kNobody, pool), kOk);
  const auto pendingIds = [&] {
    std::vector<NodeId> ids(kWaiters);
    for (NodeId& id : ids) EXPECT_EQ(pool.Select(id), kOk);
    return ids;
  };

  for (std::size_t round = 0; round < faultTestCycles(kRounds / 10); ++round) {
    const std::vector<NodeId> ids = pendingIds();
    std::vector<ResultCode> closes;
    const std::vector<ResultCode> results = waitOnAll(client, ids, [&] {
      for (const NodeId& id : ids) closes.push_back(id.Close());
    });
    EXPECT_THAT(results, testing::Each(kFail)) << round;
    EXPECT_THAT(closes, testing::Each(kOk)) << round;
    for (const NodeId& id : ids) EXPECT_EQ(id.Close(), kFail);
  }

  const std::vector<NodeId> ids = pendingIds();
  EXPECT_THAT(waitOnAll(client, ids, [&] { client.Stop(); }), testing::Each(kFail));
}

}  // namespace
}  // namespace QZ::Testing
