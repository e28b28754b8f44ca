// What an honest program is promised about selections, the ids of its peers and the results of its waiting
// sends, with a real hypervisor, a worker of another process and a client here.

#include <gmock/gmock.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <vector>

#include <qz/node/node.h>
#include <qz/node/node_pool.h>
#include <qz/node/nodes_launcher.h>

#include "faults/serving_role.h"
#include "support/child_process.h"
#include "support/hypervisor_process.h"
#include "support/recording_node.h"

namespace QZ::Testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kWorkerPool[] = "worker";
constexpr char kEmptyPool[] = "nobody";
constexpr char kName[] = "keeper";
constexpr char kNameQuestion[] = "name?";
/// Asks the worker to make two ids of the sender, close the first and send through the second.
constexpr char kTwoIds[] = "two ids";
constexpr char kThroughSecond[] = "through the second id";
constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());

/// Tells its name, and answers `kTwoIds` with what its two ids did.
class Keeper final : public Node {
 public:
  Keeper() : Node(kWorkerPool) {}

  std::atomic<bool> connected = false;

 private:
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override {
    if (text == kNameQuestion) return channel.AnswerText(kName);
    if (text != kTwoIds) return kOk;
    NodeId first;
    NodeId second;
    const ResultCode gotFirst = GetNodeId(channel.GetId(), first);
    const ResultCode gotSecond = GetNodeId(channel.GetId(), second);
    const ResultCode closed = first.Close();
    const ResultCode sent = SendText(second, kThroughSecond);
    const ResultCode closedAgain = first.Close();
    return channel.AnswerText("ids " + std::to_string(gotFirst) + " " + std::to_string(gotSecond) +
                              ", close " + std::to_string(closed) + ", send " + std::to_string(sent) +
                              ", second " + std::to_string(static_cast<int>(second.GetStatus())) +
                              ", close again " + std::to_string(closedAgain));
  }
  void OnHypervisorConnect() override { connected = true; }
};

QZ_ROLE(Keeper) { return serveWhenConnected(new Keeper); }

class HonestCaller : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(launcher.Launch(client));
    ASSERT_TRUE(client.events.WaitFor("OnHypervisorConnect"));
  }

  NodeId Select(const std::string& pool, const Criterion& criterion = {}) {
    NodePool handle;
    NodeId id;
    EXPECT_EQ(client.Connect(pool, handle), kOk);
    EXPECT_EQ(handle.Select(id, criterion), kOk);
    return id;
  }
  std::unique_ptr<ChildProcess> StartWorker() {
    auto worker = std::make_unique<ChildProcess>(role("Keeper"), hypervisor.ClientVariables());
    EXPECT_TRUE(worker->WaitForOutput("ready"));
    return worker;
  }
  /// The answers that the client's waiting sends have handed to its `OnText`.
  std::vector<std::string> Texts() const { return client.Texts(); }

  HypervisorProcess hypervisor;
  NodesLauncher launcher{Context(hypervisor.Port())};
  RecordingNode& client = *new RecordingNode("client");
};

TEST_F(HonestCaller, ACriterionOfZeroOrLessIsRefusedAtOnceWhereItWouldWaitAndServedWhereItNeedNot) {
  const NodeId patient = Select(kWorkerPool);
  const Criterion impatient[] = {Criterion::Timeout(0), Criterion::Timeout(-5), Criterion().WithTimeout(0),
                                 Criterion::PreferMyHypervisor().WithTimeout(-1)};
  for (const Criterion& criterion : impatient) {
    const auto start = std::chrono::steady_clock::now();
    const NodeId id = Select(kWorkerPool, criterion);
    EXPECT_TRUE(waitForStatus(id, Status::kClosed));
    const std::chrono::duration<double, std::milli> waited = std::chrono::steady_clock::now() - start;
    std::printf("refused in %.1f ms\n", waited.count());
  }
  EXPECT_EQ(patient.GetStatus(), Status::kPending);

  const auto worker = StartWorker();
  EXPECT_EQ(client.SendTextAndWaitWithTimeout(patient, kNameQuestion, kPatienceMs), kOk);
  for (const Criterion& criterion : impatient) {
    const NodeId id = Select(kWorkerPool, criterion);
    EXPECT_EQ(client.SendTextAndWaitWithTimeout(id, kNameQuestion, kPatienceMs), kOk);
    EXPECT_EQ(id.GetStatus(), Status::kConnected);
  }
  EXPECT_EQ(client.events.Count(std::string("OnText ") + kName), 1 + std::size(impatient));
  EXPECT_THAT(hypervisor.Process().Output(), Not(HasSubstr("Impossible to spawn")));
}

TEST_F(HonestCaller, TwoIdsOfOnePeerCloseOneByOne) {
  const auto worker = StartWorker();
  const NodeId id = Select(kWorkerPool);
  ASSERT_EQ(client.SendTextAndWaitWithTimeout(id, kTwoIds, kPatienceMs), kOk);
  const std::string failed = std::to_string(kFail);
  EXPECT_THAT(Texts(), Contains("ids 0 0, close 0, send 0, second 1, close again " + failed));
  EXPECT_THAT(Texts(), Contains(kThroughSecond));
  EXPECT_EQ(client.SendTextAndWaitWithTimeout(id, kNameQuestion, kPatienceMs), kOk);
  EXPECT_THAT(Texts(), Contains(kName));
}

/// Waits, on a thread of its own, for a request sent to `id`, while `meanwhile` runs on the caller's.
ResultCode sendAndWaitWhile(Node& node, const NodeId& id, const std::function<void()>& meanwhile) {
  std::atomic<bool> sending = false;
  auto sent = std::async(std::launch::async, [&] {
    sending = true;
    return node.SendTextAndWaitWithTimeout(id, kNameQuestion, kPatienceMs);
  });
  EXPECT_TRUE(waitUntil([&] { return sending.load(); }));
  meanwhile();
  return sent.get();
}

TEST_F(HonestCaller, AWaitingSendWhoseRequestNeverLeftSaysSo) {
  // Its selection times out, is refused, or is closed; or the pool and the engine go with the node.
  const NodeId timesOut = Select(kEmptyPool, Criterion::Timeout(1));
  EXPECT_EQ(client.SendText(timesOut, "dropped"), kOk);
  EXPECT_EQ(client.SendTextAndWaitWithTimeout(timesOut, kNameQuestion, kPatienceMs), kFail);
  EXPECT_EQ(client.SendText(timesOut, "refused"), kFail);
  EXPECT_EQ(client.SendTextAndWaitWithTimeout(Select(kEmptyPool, Criterion::NoQueuing()), kNameQuestion,
                                              kPatienceMs),
            kFail);
  const NodeId closed = Select(kEmptyPool);
  EXPECT_EQ(sendAndWaitWhile(client, closed, [&] { closed.Close(); }), kFail);

  // Beside them, one whose selection completes while it waits is answered.
  const NodeId late = Select(kWorkerPool);
  std::unique_ptr<ChildProcess> worker;
  EXPECT_EQ(sendAndWaitWhile(client, late, [&] { worker = StartWorker(); }), kOk);
  EXPECT_THAT(Texts(), Contains(kName));

  const NodeId stopped = Select(kEmptyPool);
  EXPECT_EQ(sendAndWaitWhile(client, stopped, [&] { client.Stop(); }), kFail);
}

}  // namespace
}  // namespace QZ::Testing
