// A worker that asks for the id of the peer of every message, to answer it later. FAULT_TEST_CYCLES says
// how many messages.

#include <gmock/gmock.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include <qz/node/node.h>
#include <qz/node/node_pool.h>
#include <qz/node/nodes_launcher.h>

#include "footprint.h"
#include "serving_role.h"
#include "support/child_process.h"
#include "support/hypervisor_process.h"
#include "support/wait.h"

namespace QZ {
namespace {

using namespace Testing;

constexpr char kPool[] = "later";
constexpr char kLater[] = "later ";
/// Ids asked for each message: enough that a registration per call outgrows the allowance within the
/// default number of messages.
constexpr int kIdsPerMessage = 64;

/// Answers each message when the next one comes, through the id that it asked for its peer.
class LaterAnswerer final : public Node {
 public:
  explicit LaterAnswerer(int idsPerMessage) : Node(kPool), idsPerMessage_(idsPerMessage) {}

  std::atomic<bool> connected = false;

 private:
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel& channel) override {
    NodeId peer;
    for (int call = 0; call < idsPerMessage_; ++call) {
      if (failed(GetNodeId(channel.GetId(), peer))) return channel.AnswerText("no id");
    }
    if (held_) SendText(*held_, kLater + heldText_);
    held_ = peer;
    heldText_ = text.ToString();
    return kOk;
  }
  void OnHypervisorConnect() override { connected = true; }

  const int idsPerMessage_;
  std::optional<NodeId> held_;
  std::string heldText_;
};

QZ_ROLE(LaterAnswerer) { return serveWhenConnected(new LaterAnswerer(std::stoi(arguments[0]))); }

/// Counts what it is answered later, and keeps the last of it.
class Asker final : public Node {
 public:
  Asker() : Node("asker") {}

  std::atomic<bool> connected = false;
  std::atomic<int> answers = 0;

  std::string Last() {
    const std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  using Node::OnText;
  ResultCode OnText(const StringView& text, Channel&) override {
    const std::lock_guard lock(mutex_);
    last_ = text.ToString();
    ++answers;
    return kOk;
  }
  void OnHypervisorConnect() override { connected = true; }

  std::mutex mutex_;
  std::string last_;
};

TEST(NodeIdGrowth, AWorkerThatAsksForThePeerOfEveryMessageStaysFlatAndCanAnswerLater) {
  constexpr int kWarmUp = 100;
  HypervisorProcess hypervisor;
  ChildProcess worker(role("LaterAnswerer", {std::to_string(kIdsPerMessage)}), hypervisor.ClientVariables());
  ASSERT_TRUE(worker.WaitForOutput("ready"));
  NodesLauncher launcher{Context(hypervisor.Port())};
  auto* asker = new Asker;
  ASSERT_TRUE(launcher.Launch(*asker));
  ASSERT_TRUE(waitUntil([&] { return asker->connected.load(); }));
  NodePool pool;
  NodeId target;
  ASSERT_EQ(asker->Connect(kPool, pool), kOk);
  ASSERT_EQ(pool.Select(target), kOk);

  const auto send = [&](int message) {
    ASSERT_EQ(asker->SendTextAndWaitWithTimeout(target, std::to_string(message), 30'000), kOk);
  };
  const auto answeredUpTo = [&](int message) {
    return waitUntil([&] { return asker->answers.load() == message; }) &&
           asker->Last() == kLater + std::to_string(message - 1);
  };

  const int pid = worker.Pid();
  for (int message = 0; message < kWarmUp; ++message) send(message);
  ASSERT_TRUE(answeredUpTo(kWarmUp - 1));
  const std::size_t descriptors = countDescriptors(pid);
  const std::uint64_t memory = privateBytesOf(pid);

  const int cycles = std::max(static_cast<int>(faultTestCycles(1000)), kWarmUp);
  for (int message = kWarmUp; message < kWarmUp + cycles; ++message) send(message);
  EXPECT_TRUE(answeredUpTo(kWarmUp + cycles - 1)) << asker->answers << " answers, last " << asker->Last();
  expectGivenBack(pid, descriptors, memory, cycles, "messages");
}

}  // namespace
}  // namespace QZ
