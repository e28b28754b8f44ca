// One engine: its threads, queues and timers.

#include <gmock/gmock.h>

#include <filesystem>
#include <future>
#include <thread>

#include <qz/core/clock.h>

#include "core/message_memory.h"
#include "engine/channel_impl.h"
#include "engine/io_loop.h"
#include "engine/reactor.h"
#include "engine/traffic_recorder.h"
#include "engine/waiting.h"
#include "platform/wakeup.h"
#include "test_engine.h"

namespace QZ::Testing {
namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

constexpr std::uint64_t kOnDisconnection = HeaderWord::Make(false, HeaderType::kOnDisconnection);

std::string command(const std::string& name) { return R"({"_":")" + name + "\"}"; }

void pumpAll(TestEngine& engine) {
  while (engine->DispatchOne(engine).HasTreated()) continue;
}

TEST(Pumping, AnEngineBuiltOnOneThreadIsPumpedAndStoppedOnAnother) {
  Journal inside;
  TestEngine engine({.onMessage =
                         [&](const Incoming&) {
                           inside.Add(engine->IsEngineThread() ? "engine thread" : "other thread");
                           if (engine->DispatchOne(engine).HasTreated()) inside.Add("nested");
                         },
                     .computeThread = false});
  for (const char* text : {"1", "2", "3"}) engine->PostText(text);
  const CallbackResult first = engine->DispatchOne(engine);
  EXPECT_TRUE(first.HasTreated());
  EXPECT_EQ(first.RemainingMessagesCount(), 2);
  EXPECT_FALSE(engine->IsEngineThread());

  std::thread pump([&] { engine->ComputeLoop(engine); });
  EXPECT_THAT(waitForLines(engine.messages, 3), ElementsAre("1", "2", "3"));
  engine.StopAndJoin();
  pump.join();
  EXPECT_EQ(inside.Lines(), Texts(3, "engine thread"));
}

TEST(Pumping, AWaitDispatchesUntilItsSignalOrItsTimeOut) {
  TestEngine server([](const Incoming& in) { in.channel.AnswerText("answer"); });
  TestEngine pumped({.computeThread = false});
  const auto outcome = request(pumped, pumped.ConnectTo(server), "question");
  EXPECT_EQ(pumped->WaitAndDispatch(pumped, outcome->deleted, kOk, -1), kOk);
  EXPECT_THAT(outcome->journal.Lines(), ElementsAre("answer", "Join", "deleted"));

  SignalerData signal;
  EXPECT_EQ(pumped->WaitAndDispatch(pumped, signal, kOk, 20), kAborted);
  pumped->PostText("waiting");
  std::thread signaller([&] {
    waitForLines(pumped.messages, 1);
    signal.Signal(7);
  });
  EXPECT_EQ(pumped->WaitAndDispatch(pumped, signal, kOk, -1), kOk);
  EXPECT_EQ(signal.GetValue(), 7);
  signaller.join();
}

TEST(Pumping, ThreadsThatPumpTogetherTakeTurns) {
  constexpr int kCount = 2000;
  int handled = 0;
  TestEngine engine({.onMessage = [&](const Incoming& in) { EXPECT_EQ(in.bytes, std::to_string(handled++)); },
                     .computeThread = false});
  SignalerData done;
  std::vector<std::thread> pumps;
  for (int i = 0; i < 3; ++i) pumps.emplace_back([&] { engine->WaitAndDispatch(engine, done, kOk, -1); });
  for (int i = 0; i < kCount; ++i) engine->PostText(std::to_string(i));
  waitForLines(engine.messages, kCount);
  for (std::size_t i = 0; i < pumps.size(); ++i) done.Signal(0);
  for (std::thread& pump : pumps) pump.join();
}

TEST(Stopping, PostsStillPassAndPeersThatTheUserKnowsAreDisconnected) {
  TestEngine engine({.computeThread = false});
  const Client known = Client::Create(kFirstId);
  known.SetConnectNotified(true);
  engine->GetClients().Add(known);
  engine->GetClients().Add(Client::Create(kSecondId));

  engine->PostCloseOrStop();
  EXPECT_EQ(engine->SendText(known, Message("refused")), kFail);
  engine->PostText("accepted");
  EXPECT_EQ(engine->HasInput(), 2u);

  // The I/O loop is what closes the peers, so this engine has none.
  const auto idle = Engine::Create({});
  idle->GetClients().Add(Client::Create(kSecondId));
  idle->GetClients().Add(known);
  std::vector<ClientId> disconnected;
  for (int i = 0; i < 2; ++i)
    idle->Stop([&](const ChannelId& id) { disconnected.push_back(id.GetClientId()); });
  EXPECT_THAT(disconnected, ElementsAre(kFirstId));
  idle->PostText("refused");
  EXPECT_EQ(idle->HasInput(), 0u);
}

TEST(OnDisconnection, MessagesKeepTheirOrderWhereverTheEndOfTheConnectionFindsThem) {
  TestEngine engine({.computeThread = false});
  const Client peer = Client::Create(kFirstId);
  for (const char* text : {"1", "2", "3", "4"}) engine->PushInput(peer, kOnDisconnection, Message(text));
  engine->DispatchOne(engine);
  engine->DispatchOne(engine);
  EXPECT_THAT(engine.messages.Lines(), ElementsAre());

  peer.Close();
  engine->DispatchOne(engine);
  engine->ForgetClient(peer);
  engine->RemoveClient(peer);
  pumpAll(engine);
  EXPECT_THAT(engine.messages.Lines(), ElementsAre("1", "2", "3", "4"));
}

TEST(OnDisconnection, MessagesAreDeliveredWhenTheEngineStops) {
  TestEngine engine;
  engine->PushInput(Client::Create(kFirstId), kOnDisconnection, Message("will"));
  engine->PostText("first");
  waitForLines(engine.messages, 1);
  engine.StopAndJoin();
  EXPECT_THAT(engine.messages.Lines(), ElementsAre("first", "will"));
}

TEST(Input, AnAnswerPushedToTheFrontGoesFirst) {
  const auto outcome = std::make_shared<JournalResults::Outcome>();
  TestEngine engine({.onMessage =
                         [&](const Incoming& in) {
                           outcome->journal.Add(in.bytes);
                           if (in.bytes != "1") return;
                           in.channel.PushFrontInput(new JournalResults(*engine, outcome, {}),
                                                     Message("front"));
                         },
                     .computeThread = false});
  for (const char* text : {"1", "2"}) engine->PostText(text);
  pumpAll(engine);
  EXPECT_THAT(outcome->journal.Lines(), ElementsAre("1", "front", "2"));
}

TEST(Timers, FireByDueTimeThenInTheOrderScheduled) {
  MockTime time;
  TestEngine engine;
  const double now = getCurrentTime();
  engine->PushDelayedCommand("third", now + 2000);
  engine->PushDelayedCommand("first", now + 1000);
  engine->PushDelayedCommand("second", now + 1000);
  engine->PushDelayedCommand("much later", now + 9000);
  for (const ClientId target : {kFirstId, kSecondId, kFirstId}) {
    engine->PushDelayedCommandTo("probe", target, now + 3000);
  }
  engine->CancelDelayedMessage("probe", kFirstId);
  engine->CancelDelayedMessage("first", kFirstId);
  engine->PushDelayedCommand("soon", now + 0.01);
  EXPECT_THAT(waitForLines(engine.messages, 1), ElementsAre(command("soon")));

  time.FastForward(4000);
  waitForLines(engine.messages, 5);
  engine.StopAndJoin();
  EXPECT_THAT(engine.messages.Lines(),
              ElementsAre(command("soon"), command("first"), command("second"), command("third"),
                          R"({"_":"probe","hypervisorId":1,"id":2})"));
}

TEST(Outputs, MessagesForTheHypervisorWaitWhileTheyAreHeld) {
  TestEngine receiver;
  TestEngine node({.engine = {.holdHypervisorMessages = true}});
  const Client hypervisor = node->ConnectInProcess(kHypervisorClientId, &*receiver, kFirstId);
  const Client peer = node.ConnectTo(receiver);
  node->SendText(hypervisor, Message("held"));
  node->QueueOutgoingFirst(hypervisor, HeaderWord::Make(false), Message("announcement"));
  node->SendText(peer, Message("not held"));
  EXPECT_THAT(waitForLines(receiver.messages, 2), ElementsAre("announcement", "not held"));

  node->ReleaseHeldMessages();
  EXPECT_EQ(waitForLines(receiver.messages, 3).back(), "held");
}

TEST(Outputs, MessagesLeaveInTheOrderQueuedAcrossPeers) {
  TestEngine receiver;
  TestEngine sender;
  const Client peers[] = {sender.ConnectTo(receiver), sender.ConnectTo(receiver)};
  Texts sent;
  for (int i = 0; i < 3000; ++i)
    sender->SendText(peers[i % 3 / 2], Message(sent.emplace_back(std::to_string(i))));
  EXPECT_EQ(waitForLines(receiver.messages, sent.size()), sent);
}

TEST(Outputs, WhatAHandlerSendsLeavesWhileTheHandlerStillRuns) {
  TestEngine receiver;
  Engine* engine = nullptr;
  std::optional<Client> peer;
  std::atomic<bool> arrivedMeanwhile = false;
  TestEngine sender([&](const Incoming& incoming) {
    if (incoming.bytes != "go") return;
    engine->SendText(*peer, Message("early"));
    arrivedMeanwhile = receiver.messages.WaitFor("early");
  });
  engine = &*sender;
  peer = sender.ConnectTo(receiver);
  sender->PostText(Message("go"));
  ASSERT_TRUE(sender.messages.WaitFor("go"));
  EXPECT_TRUE(arrivedMeanwhile);
}

class JournalRecorder : public TrafficRecorder, public Journal {
  bool IsActive() const override { return true; }
  void RecordSent(const Client&, std::uint64_t& header, const Binary& payload) override {
    header = HeaderWord::MakeLong(header, 7);
    Add("sent " + payload.ToString());
  }
  void RecordReceived(const Client&, std::uint64_t& header, const Binary& payload) override {
    Add("received " + std::to_string(HeaderWord::GetLongValue(header)) + " of size " +
        std::to_string(payload.GetReceptionSize()));
  }
  void RecordHandlingStart(const Client&, std::uint64_t) override { Add("start"); }
  void RecordHandlingEnd(const Client&, std::uint64_t, ResultCode) override { Add("end"); }
  void RecordCompressedSize(std::size_t size, std::int32_t number) override {
    Add(std::to_string(number) + " left with size " + std::to_string(size));
  }
};

TEST(Memory, AnEngineWhoseTrafficPausesGivesBackTheLargeBlocksThatABurstLeft) {
  TestEngine engine;
  for (int round = 0; round < 2; ++round) {
    {
      std::vector<Binary> burst;
      for (int i = 0; i < 4; ++i) burst.push_back(Binary::Allocate(std::size_t{1} << 20));
    }
    engine->PostText(command("after the burst"));
    EXPECT_EQ(waitForLines(engine.messages, 1 + round).size(), 1 + round);
    EXPECT_TRUE(waitUntil([] { return keptMessageMemory() == 0; })) << keptMessageMemory();
  }
  engine.StopAndJoin();
}

TEST(Recorder, SeesRegularTrafficWithNodesAndNumbersIt) {
  const auto sending = std::make_shared<JournalRecorder>();
  const auto receiving = std::make_shared<JournalRecorder>();
  TestEngine receiver({.recorder = receiving});
  TestEngine sender({.recorder = sending});
  const Client peer = sender->AddClient(kSecondId, "127.0.0.1", receiver.ListenOnSocket(), false);
  receiver->PostText("local");
  sender->Send(peer, HeaderWord::Make(false, HeaderType::kControl), Message("{}"), TraceContext::none);
  sender->SendText(peer, Message("x"), TraceContext());
  EXPECT_THAT(waitForLines(*sending, 2), ElementsAre("sent x", "7 left with size 40"));
  EXPECT_THAT(waitForLines(*receiving, 3), ElementsAre("received 7 of size 48", "start", "end"));
}

TEST(Waiting, SleepsGrowWithIdleness) {
  const std::pair<std::chrono::milliseconds, std::chrono::milliseconds> cases[] = {
      {0s, 1ms}, {3900ms, 1ms}, {4s, 2ms}, {5500ms, 3ms}, {16900ms, 14ms}, {1h, 100ms}};
  for (const auto& [idleFor, sleep] : cases) EXPECT_EQ(longestSleep(idleFor), sleep) << idleFor.count();
}

/// Its sign is a descriptor that the test makes readable, as a reactor's poller turns readable with events.
class TestForewarning final : public Forewarning {
 public:
  explicit TestForewarning(Platform::Wakeup& sign) : sign_(sign) {}

  SteadyClock::time_point GetListeningStart(SteadyClock::time_point now) override { return now; }
  int Listen(Platform::Wakeup&) override { return sign_.GetDescriptor(); }
  bool StopListening(bool readable) override {
    if (readable) sign_.Drain();
    return readable;
  }
  void OnSign(SteadyClock::time_point now) override { signTime_ = now; }
  bool IsComing(SteadyClock::time_point now) override { return now - signTime_ < 100us; }

 private:
  Platform::Wakeup& sign_;
  SteadyClock::time_point signTime_;
};

TEST(Waiting, AListenerAndASleeperOnOneNotifierBothWake) {
  Platform::Wakeup sign;
  for (int round = 0; round < 200; ++round) {
    Notifier notifier;
    std::atomic<bool> flag = false;
    const auto wait = [&](bool listening) {
      SpinPolicy policy;
      TestForewarning forewarning(sign);
      return notifier.WaitUntil([&] { return flag.load(); }, SteadyClock::now() + 10s, policy,
                                listening ? &forewarning : nullptr);
    };
    auto listener = std::async(std::launch::async, wait, true);
    auto sleeper = std::async(std::launch::async, wait, false);
    if (round % 2 == 0) std::this_thread::sleep_for(100us);
    flag = true;
    notifier.Notify();
    EXPECT_TRUE(listener.get());
    EXPECT_TRUE(sleeper.get());
  }
}

TEST(Waiting, ListenersThatPassATurnBackAndForthLoseNoWakeUpToTheirSigns) {
  constexpr int kTurns = 20'000;
  Platform::Wakeup sign;
  Notifier notifiers[2];
  std::atomic<int> turn = 0;
  std::atomic<bool> done = false;
  const auto play = [&](int side) {
    int missed = 0;
    for (int next = side; next < kTurns; next += 2) {
      // A cold policy: every wait may sleep.
      SpinPolicy policy;
      TestForewarning forewarning(sign);
      if (!notifiers[side].WaitUntil([&] { return turn == next; }, SteadyClock::now() + 10s, policy,
                                     &forewarning)) {
        ++missed;
        break;
      }
      turn = next + 1;
      notifiers[1 - side].Notify();
    }
    return missed;
  };
  std::thread signs([&] {
    while (!done) {
      sign.Signal();
      std::this_thread::sleep_for(50us);
    }
  });
  auto first = std::async(std::launch::async, play, 0);
  auto second = std::async(std::launch::async, play, 1);
  EXPECT_EQ(first.get() + second.get(), 0);
  done = true;
  signs.join();
  EXPECT_EQ(turn, kTurns);
}

std::size_t countOwnDescriptors() {
  const std::filesystem::directory_iterator entries("/proc/self/fd");
  return static_cast<std::size_t>(std::distance(begin(entries), end(entries)));
}

TEST(Waiting, ManyThreadsThatWaitAtOnceForOneReactorKeepNoDescriptorPerThread) {
  constexpr int kThreads = 40;
  const auto reactor = std::make_shared<Reactor>();
  std::atomic<bool> answered = false;
  std::atomic<int> waiting = 0;
  Notifier notifiers[kThreads];
  const auto wait = [&](int index) {
    SpinPolicy policy;
    ReactorForewarning forewarning(*reactor);
    ++waiting;
    return notifiers[index].WaitUntil([&] { return answered.load(); }, SteadyClock::now() + 10s, policy,
                                      &forewarning);
  };
  const std::size_t before = countOwnDescriptors();
  for (int round = 0; round < 2; ++round) {
    answered = false;
    waiting = 0;
    std::vector<std::future<bool>> waits;
    for (int i = 0; i < kThreads; ++i) waits.push_back(std::async(std::launch::async, wait, i));
    while (waiting < kThreads) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    answered = true;
    for (Notifier& notifier : notifiers) notifier.Notify();
    for (auto& done : waits) EXPECT_TRUE(done.get());
  }
  // The listeners' bells stay for others to use, but only a reactor's few listeners need one.
  EXPECT_LE(countOwnDescriptors(), before + Reactor::kMaxListeners);
}

TEST(Waiting, SpinningNeedsDenseTrafficAndStaysWithinItsBudget) {
  SpinPolicy policy;
  SteadyClock::time_point now = SteadyClock::now();
  const auto hotWaits = [&](int rounds, std::initializer_list<std::chrono::microseconds> waits) {
    int count = 0;
    for (int round = 0; round < rounds; ++round) {
      for (const auto wait : waits) {
        policy.BeginWait(now);
        count += policy.IsHot() ? 1 : 0;
        policy.EndWait(now += wait);
      }
    }
    return count;
  };
  // An isolated call is a long wait and a short one or two.
  EXPECT_EQ(hotWaits(1000, {10'000us, 20us, 20us}), 0);
  EXPECT_GT(hotWaits(1000, {20us}), 990);
  // Steady traffic that spinning does not speed up is tried from time to time, and no more.
  EXPECT_THAT(hotWaits(1000, {400us}), testing::AllOf(testing::Gt(50), testing::Lt(200)));
}

}  // namespace
}  // namespace QZ::Testing
