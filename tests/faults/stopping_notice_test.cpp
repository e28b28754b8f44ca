// A peer's word that it stops soon: it concerns that peer's own connection, whoever sends it.

#include <gmock/gmock.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <qz/node/multiplexer.h>
#include <qz/node/node_pool.h>
#include <qz/node/nodes_launcher.h>
#include <qz/node/private_services.h>

#include "support/grid.h"
#include "support/raw_peer.h"
#include "support/recording_node.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::ElementsAre;
using testing::StartsWith;

constexpr char kNotice[] = R"({"_":"callOnNodeStopping","delayedTimeout":600})";
constexpr std::string_view kHold = "hold ";
constexpr std::string_view kAsk = "ask ";
constexpr std::string_view kRelease = "release";

/// How the worker ends a held request: {"_":"<tag> released"} or {"_":"<tag> interrupted <reason>"}.
std::string outcome(std::string_view tag, std::string_view end) {
  return JSON::JOStream().Add("_", std::string(tag) + ' ' + std::string(end)).ToString();
}

/// Answers a request with the first answer of a request that it made on its behalf, or "unreachable".
class Relay final : public Results {
 public:
  Relay(Node& node, Channel asker) : Results(node), asker_(std::move(asker)) {}
  ~Relay() override {
    if (!answered_) asker_.AnswerText("unreachable");
  }

 private:
  ResultCode OnText(const StringView& answer, Channel&) override {
    if (!answered_.exchange(true)) asker_.AnswerText(answer);
    return kOk;
  }

  Channel asker_;
  std::atomic<bool> answered_ = false;
};

/// A worker of pool "w" that listens on WebSocket. It keeps each "hold <tag>" request until "release", or
/// until it sees the channel interrupted, and ends it with its `outcome`. "ask <pool>" selects a node of that
/// pool and answers with what that node says to "name?".
class Holder final : public Node {
 public:
  Holder()
      : Node(
            "w",
            NodeSettings().SetConnectionType(ConnectionType::kWebSocket).SetWebSocketPort(0).SetOnlyLocal()) {
  }

  std::atomic<bool> accepted = false;

 private:
  struct Held {
    std::string tag;
    Channel channel;
  };

  using Node::OnText;
  ResultCode OnText(const StringView& message, Channel& channel) override {
    const std::string text = message.ToString();
    if (text.starts_with(kHold)) {
      const std::lock_guard lock(mutex_);
      held_.push_back({text.substr(kHold.size()), channel});
      std::printf("holding %s\n", held_.back().tag.c_str());
    } else if (text == kRelease) {
      const std::lock_guard lock(mutex_);
      for (const Held& held : held_) End(held, true);
      held_.clear();
    } else if (text.starts_with(kAsk)) {
      Ask(text.substr(kAsk.size()), channel);
    }
    return kOk;
  }

  void OnHypervisorConnect() override { accepted = true; }

  void Ask(const std::string& pool, const Channel& asker) {
    NodePool& handle = pools_.emplace_back();
    NodeId& id = selections_.emplace_back();
    if (failed(Connect(pool, handle)) || failed(handle.Select(id))) {
      asker.AnswerText("unreachable");
      return;
    }
    Multiplexer(new Relay(*this, asker)).SendText(id, "name?");
  }

  /// Whether the request has ended. An interrupted one always ends, and says why.
  static bool End(const Held& held, bool released) {
    if (held.channel.IsInterrupted()) {
      const auto reason = static_cast<int>(held.channel.GetInterruptedReason());
      held.channel.AnswerText(outcome(held.tag, "interrupted " + std::to_string(reason)));
      return true;
    }
    if (released) held.channel.AnswerText(outcome(held.tag, "released"));
    return released;
  }

  /// As a handler of the worker would do while it works.
  void Watch(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      {
        const std::lock_guard lock(mutex_);
        std::erase_if(held_, [](const Held& held) { return End(held, false); });
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  std::deque<NodePool> pools_;
  std::deque<NodeId> selections_;
  std::mutex mutex_;
  std::vector<Held> held_;
  std::jthread watcher_{[this](const std::stop_token& stop) { Watch(stop); }};
};

QZ_ROLE(StoppingNoticeWorker) {
  NodesLauncher launcher{Context()};
  auto* holder = new Holder();
  if (!launcher.Launch(*holder) || !waitUntil([&] { return holder->accepted.load(); })) return 1;
  std::printf("listening %s\n", PrivateServices::GetUrl(*holder, ConnectionType::kWebSocket).c_str());
  launcher.WaitAll();
  return 0;
}

/// The worker above, started by hand; it tells the port of its WebSocket.
class Worker {
 public:
  explicit Worker(const HypervisorProcess& hypervisor)
      : process_(role("StoppingNoticeWorker"), hypervisor.ClientVariables()) {
    constexpr std::string_view kListening = "listening ";
    for (auto line = process_.ReadLine(); line; line = process_.ReadLine()) {
      if (!line->starts_with(kListening)) continue;
      webSocketPort_ = static_cast<uint32_t>(std::stoi(line->substr(line->rfind(':') + 1)));
      return;
    }
    throw std::runtime_error("the worker does not listen: " + process_.Output());
  }

  uint32_t WebSocketPort() const { return webSocketPort_; }
  [[nodiscard]] bool IsHolding(const std::string& tag) { return process_.WaitForOutput("holding " + tag); }

 private:
  ChildProcess process_;
  uint32_t webSocketPort_ = 0;
};

/// A node in this process that selects the worker, and holds requests there.
class User {
 public:
  explicit User(const HypervisorProcess& hypervisor, bool staysWhenItsHypervisorStops = false)
      : launcher_(Context(hypervisor.Port())), node_(*new RecordingNode("client")) {
    node_.stopsWithHypervisor = !staysWhenItsHypervisorStops;
    if (!launcher_.Launch(node_) || !node_.events.WaitFor("OnHypervisorConnect") ||
        failed(node_.Connect("w", pool_)) || failed(pool_.Select(worker_))) {
      throw std::runtime_error("the client cannot select the worker");
    }
  }

  RecordingNode* operator->() { return &node_; }

  /// Asks, and returns every answer.
  std::vector<std::string> Ask(const std::string& text) {
    const std::size_t before = node_.Texts().size();
    EXPECT_EQ(node_.SendTextAndWaitWithTimeout(worker_, text, kPatienceMs), kOk) << text;
    const std::vector<std::string> texts = node_.Texts();
    return {texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end()};
  }
  /// Holds a request with this tag, and returns once the worker has it.
  std::future<std::vector<std::string>> Hold(Worker& worker, const std::string& tag) {
    auto answers = std::async(std::launch::async, [this, tag] { return Ask(std::string(kHold) + tag); });
    EXPECT_TRUE(worker.IsHolding(tag));
    return answers;
  }
  void Release() { EXPECT_EQ(node_.SendText(worker_, kRelease.data()), kOk); }

 private:
  static constexpr int kPatienceMs = static_cast<int>(std::chrono::milliseconds(kPatience).count());

  NodesLauncher launcher_;
  RecordingNode& node_;
  NodePool pool_;
  NodeId worker_;
};

TEST(StoppingNotice, AStrangersNoticeInterruptsOnlyWhatTheStrangerAsked) {
  HypervisorProcess hypervisor;
  ChildProcess other(namedWorker("other", "O"), hypervisor.ClientVariables());
  ASSERT_TRUE(other.WaitForOutput("ready"));
  Worker worker(hypervisor);
  User client(hypervisor);
  auto running = client.Hold(worker, "C");

  // One frame, without even a name.
  RawPeer(worker.WebSocketPort(), RawPeer::Link::kWebSocket).Send(kNotice, HeaderType::kNodeStopping);
  // And one that names itself and has a request running.
  RawPeer stranger(worker.WebSocketPort(), RawPeer::Link::kWebSocket);
  stranger.Send(R"({"_":"setPool","hypervisorId":16777215,"id":0,"pool":"stranger"})", HeaderType::kControl);
  stranger.Send(std::string(kHold) + "S", HeaderType::kRequest);
  ASSERT_TRUE(worker.IsHolding("S"));
  stranger.Send(kNotice, HeaderType::kNodeStopping);
  stranger.Receive("S interrupted 2");
  EXPECT_THAT(stranger.Request(std::string(kHold) + "S2"), ElementsAre(outcome("S2", "interrupted 2")));

  // Everybody else is served as before: what runs, what comes next, and what connects afresh.
  client.Release();
  EXPECT_THAT(running.get(), ElementsAre(outcome("C", "released")));
  auto next = client.Hold(worker, "C2");
  client.Release();
  EXPECT_THAT(next.get(), ElementsAre(outcome("C2", "released")));
  User newcomer(hypervisor);
  auto fresh = newcomer.Hold(worker, "N");
  newcomer.Release();
  EXPECT_THAT(fresh.get(), ElementsAre(outcome("N", "released")));
  // The worker's own new connections, over shared memory, are made too.
  EXPECT_THAT(client.Ask(std::string(kAsk) + "other"), ElementsAre(StartsWith("O ")));
}

TEST(StoppingNotice, APeerWhoseHypervisorBeginsADelayedStopHasItsOwnRequestsInterrupted) {
  HypervisorProcess here(inTestMode());
  HypervisorProcess there(inTestMode());
  link(there, {&here});
  Worker worker(here);
  User staying(here);
  User leaving(there, /*staysWhenItsHypervisorStops=*/true);
  auto kept = staying.Hold(worker, "S");
  auto cut = leaving.Hold(worker, "L");

  ChildProcess stop({"QZHypervisor", "stop", std::to_string(there.Port()), "-delayedTimeout", "600"});
  EXPECT_THAT(cut.get(), ElementsAre(outcome("L", "interrupted 2")));
  EXPECT_TRUE(leaving->events.WaitFor("OnHypervisorStopping 600"));
  staying.Release();
  EXPECT_THAT(kept.get(), ElementsAre(outcome("S", "released")));
  auto next = staying.Hold(worker, "S2");
  staying.Release();
  EXPECT_THAT(next.get(), ElementsAre(outcome("S2", "released")));
}

}  // namespace
}  // namespace QZ
