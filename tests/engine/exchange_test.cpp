// Two engines, over each kind of connection.

#include <gmock/gmock.h>

#include <cstdio>
#include <optional>

#include <qz/core/clock.h>

#include "engine/callback_output.h"
#include "support/certificates.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "test_engine.h"
#include "transport/tls_library.h"
#include "transport/web_socket_client.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;

const std::string kClientClosed = R"({"_":"clientClosed"})";
constexpr std::size_t kMiB = 1 << 20;
constexpr int kFarewellPieces = 10;

/// Lets a shared-memory peer that stops beating count as gone, for every test of this program. The switch is
/// read once per process: a test that set it for itself would find it off whenever another shared-memory
/// test had come first.
class ShmHeartbeat : public testing::Environment {
  void SetUp() override { switch_.emplace("QZC_SHM_HEARTBEAT", "1"); }
  void TearDown() override { switch_.reset(); }

  std::optional<ScopedEnv> switch_;
};
[[maybe_unused]] testing::Environment* const kShmHeartbeat =
    testing::AddGlobalTestEnvironment(new ShmHeartbeat);

/// Sends every message back with its kind and trace. "farewell" makes it send 10 MiB and stop at once.
class Echo {
 public:
  /// Where to connect to.
  std::string Listen(const std::string& kind) {
    if (kind == "shm") return std::to_string(engine.ListenOnShm());
    return std::to_string(kind == "websocket" ? engine.ListenOnWebSocket()
                                              : engine.ListenOnSocket(kind == "tls"));
  }

  TestEngine engine{[this](const Incoming& in) {
    if (in.type == HeaderType::kLocalNotification) return;
    if (in.bytes != "farewell") {
      in.channel.AnswerBinary(in.binary ? Binary::Copy(in.bytes) : Message(in.bytes));
      return;
    }
    const Binary piece = Binary::Copy(patternOf(kMiB));
    for (int i = 0; i < kFarewellPieces; ++i) in.channel.AnswerBinary(piece);
    engine->PostCloseOrStop();
  }};
};

QZ_ROLE(EchoEngine) {
  if (arguments[0] == "tls" && !TlsLibrary::InitServer(arguments[1], arguments[2])) return 1;
  Echo echo;
  std::puts(echo.Listen(arguments[0]).c_str());
  echo.engine.Join();
  return 0;
}

class ExchangeTest : public testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    Arguments arguments{GetParam()};
    if (GetParam() == "tls") {
      arguments.push_back(localhostCertificate().certificate);
      arguments.push_back(localhostCertificate().privateKey);
    }
    local_.emplace([this](const Incoming& in) {
      kinds_.Add((in.binary ? "binary " : "text ") + std::string(in.channel.GetTraceContext().GetData()));
    });
    if (GetParam() == "inprocess") {
      peer_ = local_->ConnectTo(echo_.emplace().engine);
    } else {
      peer_ = Connect(child_.emplace(role("EchoEngine", arguments)).ReadLine().value());
    }
    ASSERT_TRUE(peer_.IsIdentified());
  }

  Client Connect(const std::string& where) {
    Engine& engine = **local_;
    if (GetParam() == "shm")
      return engine.ConnectShm(kSecondId, static_cast<std::uint32_t>(std::stoul(where)));
    if (GetParam() == "websocket") return engine.ConnectWebSocket(kSecondId, "ws://127.0.0.1:" + where, {});
    return engine.AddClient(kSecondId, "127.0.0.1", std::stoi(where), GetParam() == "tls");
  }

  void Send(const Binary& payload, const TraceContext& trace = TraceContext::none) {
    EXPECT_EQ((*local_)->SendText(peer_, payload, trace), kOk);
  }

  void TearDown() override {
    if (!child_ || !peer_.IsIdentified()) return;
    (*local_)->SendText(peer_, Message("farewell"));
    EXPECT_EQ(child_->Wait(), 0);
  }

  Journal kinds_;
  std::optional<ChildProcess> child_;
  std::optional<Echo> echo_;
  std::optional<TestEngine> local_;
  Client peer_;
};

TEST_P(ExchangeTest, MessagesKeepTheirOrderKindAndTrace) {
  const TraceContext trace;
  const std::string large = patternOf(3 * kMiB);
  const std::string traced = trace.GetData();
  Send(Message("text"));
  Send(Binary::Copy("bytes"), trace);
  Send(Binary(std::vector{Binary::Copy(large.substr(0, 5)), Binary::Copy(large.substr(5))}));
  Send(Message(""), trace);
  Send(Binary());

  EXPECT_TRUE(waitForLines(local_->messages, 5) == (Texts{"text", "bytes", large, "", ""}));
  EXPECT_THAT(kinds_.Lines(),
              ElementsAre("text ", "binary " + traced, "binary ", "text " + traced, "binary "));
  EXPECT_EQ(peer_.IsWebSocket(), GetParam() == "websocket");
}

TEST_P(ExchangeTest, AStreamOfManySizesArrivesWholeBetweenRequests) {
  const std::string pattern = patternOf(80'000);
  Texts sent;
  for (std::size_t i = 0; i < 6000; ++i) {
    Send(Message(sent.emplace_back(pattern.substr(i, i % 100 == 0 ? i * 11 : i % 300))));
    if (i % 500 != 0) continue;
    const auto outcome = request(*local_, peer_, "question");
    ASSERT_EQ((*local_)->WaitAndDispatch(*local_, outcome->deleted, kOk, 30'000), kOk);
    ASSERT_THAT(outcome->journal.Lines(), ElementsAre("question", "Join", "deleted"));
    ASSERT_EQ(local_->messages.Lines().size(), sent.size());
  }
  EXPECT_TRUE(waitForLines(local_->messages, sent.size()) == sent);
}

TEST_P(ExchangeTest, AnEngineThatStopsDeliversWhatItHadQueuedBeforeTheLoss) {
  Send(Message("farewell"));
  // Input that it no longer wants must not make it reset the connection.
  const Binary noise = Binary::Copy(patternOf(kMiB));
  for (int i = 0; i < 4; ++i)
    (*local_)->QueueOutgoing(peer_, HeaderWord::Make(true, HeaderType::kAnswer), noise);

  Texts expected(kFarewellPieces, patternOf(kMiB));
  expected.push_back(kClientClosed);
  EXPECT_TRUE(waitForLines(local_->messages, expected.size()) == expected);
  EXPECT_THAT(waitForLines(local_->events, 1), ElementsAre("removed"));
}

INSTANTIATE_TEST_SUITE_P(Transports, ExchangeTest,
                         testing::Values("inprocess", "shm", "socket", "tls", "websocket"),
                         [](const auto& info) { return info.param; });

TEST(LostPeer, AKilledPeerIsReportedOnceAndItsRemovalSettlesItsBusiness) {
  ChildProcess child(role("SilentEngine"));
  TestEngine engine;
  const Client peer = engine->AddClient(kSecondId, "127.0.0.1", std::stoi(child.ReadLine().value()), false);
  const auto outcome = request(engine, peer, "never answered");
  ASSERT_THAT(waitForLines(engine.messages, 1), ElementsAre("ready"));

  child.Signal();
  EXPECT_THAT(waitForLines(engine.messages, 2), ElementsAre("ready", kClientClosed));
  EXPECT_EQ(engine->SendText(peer, Message("late")), kFail);
  EXPECT_THAT(outcome->journal.Lines(), ElementsAre());

  engine->RemoveClient(peer);
  EXPECT_THAT(waitForLines(outcome->journal, 2), ElementsAre("Join", "deleted"));
  EXPECT_FALSE(engine->FindClient(kSecondId).IsIdentified());
  engine.StopAndJoin();
  EXPECT_THAT(engine.messages.Lines(), ElementsAre("ready", kClientClosed, "will 1", "will 2"));
  EXPECT_THAT(engine.events.Lines(), ElementsAre("removed"));
}

QZ_ROLE(SilentEngine) {
  Channel kept;
  TestEngine engine([&](const Incoming& in) {
    kept = in.channel;
    for (const char* will : {"will 1", "will 2"}) {
      engine->QueueOutgoing(in.sender, HeaderWord::Make(false, HeaderType::kOnDisconnection), Message(will));
    }
    engine->SendText(in.sender, Message("ready"));
  });
  std::printf("%d\n", engine.ListenOnSocket());
  engine.Join();
  return 0;
}

TEST(LostPeer, ASharedMemoryPeerThatStopsBeatingIsLostAfterHalfAMinute) {
  MockTime time;
  ChildProcess child(role("EchoEngine", {"shm"}));
  TestEngine engine;
  const Client peer =
      engine->ConnectShm(kSecondId, static_cast<std::uint32_t>(std::stoul(*child.ReadLine())));
  engine->SendText(peer, Message("alive"));
  ASSERT_THAT(waitForLines(engine.messages, 1), ElementsAre("alive"));

  child.Signal();
  child.Wait();
  EXPECT_TRUE(waitUntil([&] {
    time.FastForward(10);
    return peer.IsClosing();
  }));
  EXPECT_GT(MockTime::CurrentTimeOffset(), 30);
}

TEST(InProcess, AnEngineCanTalkToItselfAndRelayThroughAPeer) {
  TestEngine first;
  TestEngine second;
  first->SendText(first->ConnectInProcess(kFirstId, &*first, kFirstId), Message("to myself"));
  EXPECT_THAT(waitForLines(first.messages, 1), ElementsAre("to myself"));
  EXPECT_FALSE(first->ConnectInProcess(kSecondId, nullptr, kFirstId).IsIdentified());

  const Client carrier = first.ConnectTo(second);
  const Client distant = Client::Create(makeClientId(2, 7), std::make_shared<CallbackOutput>(carrier));
  first->SendText(distant, Message("relayed"));
  first->SendText(carrier, Message("direct"));
  EXPECT_THAT(waitForLines(second.messages, 2), ElementsAre("relayed", "direct"));
}

}  // namespace
}  // namespace QZ::Testing
