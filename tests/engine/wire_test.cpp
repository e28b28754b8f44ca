// An engine and a peer that speaks bytes.

#include <gmock/gmock.h>

#include "test_engine.h"
#include "transport/frame_header.h"

namespace QZ::Testing {
namespace {

using namespace std::string_literals;
using testing::ElementsAre;
using testing::HasSubstr;

/// More than the system's socket buffers hold.
constexpr std::size_t kBlockingSize = 24 << 20;
const std::string kClientClosed = R"({"_":"clientClosed"})";

std::string maskedFrame(char firstByte, const std::string& payload) {
  const std::string key = "\x11\x22\x33\x44";
  std::string frame = std::string{firstByte, static_cast<char>(0x80 | payload.size())} + key;
  for (std::size_t i = 0; i < payload.size(); ++i) frame += static_cast<char>(payload[i] ^ key[i % 4]);
  return frame;
}

TEST(Wire, FramesHaveTheAgreedBytes) {
  TestEngine engine;
  BytePeer raw(engine.ListenOnSocket());
  const Client peer = engine.WaitForClient();
  EXPECT_TRUE(peer.IsLocal());

  engine->SendText(peer, Message("0123456789"));
  EXPECT_EQ(raw.Read(13), "\x82\x0B\x00"s + "0123456789");

  engine->SendText(peer, Binary::Copy(patternOf(70'000)));
  EXPECT_EQ(raw.Read(11), "\x82\x7F\0\0\0\0\0\x01\x11\x71\x80"s);
  EXPECT_TRUE(raw.Read(70'000) == patternOf(70'000));

  const TraceContext trace;
  engine->SendText(peer, Message("x"), trace);
  EXPECT_EQ(raw.Read(43), "\x82\x29\x20\x01\x22\0\0\0{\"qz\":\""s + trace.GetData() + "\"}x");

  peer.Interrupt();
  EXPECT_EQ(raw.Read(2), "\x89\x00"s);
  EXPECT_EQ(peer.GetLastActivityTime(), 0);
  raw.Write("\x8A\x00"s);
  EXPECT_TRUE(waitUntil([&] { return peer.GetLastActivityTime() > 0; }));
}

TEST(Wire, NothingLandsInsideAHalfWrittenFrame) {
  Journal written;
  TestEngine engine(
      {.writeHook = [&](const Binary&, std::size_t size) { written.Add(std::to_string(size)); }});
  BytePeer raw(engine.ListenOnSocket());
  const Client peer = engine.WaitForClient();
  const std::string large(kBlockingSize, 'L');
  engine->SendText(peer, Message(large));
  engine->SendText(peer, Message("behind"));
  ASSERT_EQ(raw.Read(11).size(), 11u);

  engine->QueueOutgoingFirst(peer, HeaderWord::Make(false), Message("first"));
  raw.Write("\x89\x03old\x89\x03new");
  raw.WriteMessage(HeaderType::kMessage, "pings were read");
  waitForLines(engine.messages, 1);
  EXPECT_THAT(written.Lines(), ElementsAre());

  EXPECT_TRUE(raw.Read(large.size()) == large);
  EXPECT_EQ(raw.Read(22), "\x8A\x03new\x82\x06\0first\x82\x07\0behind"s);
  EXPECT_THAT(waitForLines(written, 3), ElementsAre(std::to_string(kBlockingSize), "5", "6"));
}

TEST(Wire, ABrowserLikePeerUpgradesInPiecesAndCompressesBothWays) {
  TestEngine engine;
  BytePeer raw(engine.ListenOnWebSocket());
  raw.Write("GET / HTTP/1.1\r\nHost: here\r\nX-Forwarded-Host: acme-eu\r\nUpgrade: websocket\r\n");
  const Client peer = engine.WaitForClient();
  engine->SendText(peer, Message("waits for the upgrade"));
  raw.Write(
      "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n"
      "Sec-WebSocket-Extensions: permessage-deflate\r\n\r\n");
  std::string answer;
  while (!answer.ends_with("\r\n\r\n") && !HasFailure()) answer += raw.Read(1);
  EXPECT_THAT(answer, HasSubstr("permessage-deflate"));

  // Sent back as it came, in three masked fragments.
  const std::string head = raw.Read(2);
  ASSERT_EQ(head[0], '\xC2');
  const std::string compressed = raw.Read(static_cast<std::size_t>(head[1]));
  raw.Write(maskedFrame('\x42', compressed.substr(0, 4)) + maskedFrame('\x00', compressed.substr(4, 4)) +
            maskedFrame('\x80', compressed.substr(8)));
  raw.Write(maskedFrame('\x82', "\0next"s));
  EXPECT_THAT(waitForLines(engine.messages, 2), ElementsAre("waits for the upgrade", "next"));

  peer.SetPeerAddress("too late");
  EXPECT_EQ(peer.GetPeerAddress(), "acme-eu");
}

TEST(Wire, MalformedMessagesAreDroppedAndTheConnectionStays) {
  TestEngine engine;
  BytePeer raw(engine.ListenOnSocket());
  raw.Write(
      "\x82\x00"s              // No header word.
      "\x82\x02\x0Dx"          // Unknown type.
      "\x82\x02\x01x"          // A notification, which an owner would obey.
      "\x82\x03\x21\x00x"      // The same with the trace flag.
      "\x82\x09\xC1numbered"   // The same in the long form.
      "\x82\x09\x86pointer!"   // A local completion.
      "\x82\x02\x03\x00"       // A request number cut short.
      "\x82\x01\x20"           // No trace flag.
      "\x82\x03\x20\x02x"      // A trace flag above 1.
      "\x82\x04\x20\x00ok"s);  // No trace context.
  EXPECT_THAT(waitForLines(engine.messages, 1), ElementsAre("ok"));
}

TEST(Wire, GarbageCostsOnlyItsOwnConnection) {
  TestEngine engine;
  const int port = engine.ListenOnSocket();
  BytePeer innocent(port);
  Texts expected;
  // An unknown opcode, a close, a frame too long for any message, compression that nobody agreed to.
  const std::pair<std::string, CloseStatus> cases[] = {
      {"\x83\x00"s, CloseStatus::kProtocolError},
      {"\x88\x00"s, CloseStatus::kNormal},
      {"\x82\x7F\x40\0\0\0\0\0\0\0"s, CloseStatus::kTooLarge},
      {"\xC2\x01\x07"s, CloseStatus::kProtocolError}};
  for (const auto& [garbage, status] : cases) {
    BytePeer raw(port);
    raw.Write("\x82\x07\0before"s + garbage);
    EXPECT_EQ(raw.Read(4), makeCloseFrame(status));
    expected.insert(expected.end(), {"before", kClientClosed});
    EXPECT_EQ(waitForLines(engine.messages, expected.size()), expected);
  }
  innocent.WriteMessage(HeaderType::kMessage, "still here");
  EXPECT_EQ(waitForLines(engine.messages, expected.size() + 1).back(), "still here");
}

TEST(Wire, APeerThatNeverReadsHoldsUpNeitherOthersNorTheStop) {
  TestEngine engine;
  const int port = engine.ListenOnSocket();
  const BytePeer deaf(port);
  const Client deafClient = engine.WaitForClient();
  BytePeer other(port);

  engine->SendText(deafClient, Message(std::string(kBlockingSize, 'x')));
  engine->SendText(engine.WaitForClient(1), Message("hi"));
  EXPECT_EQ(other.Read(5), "\x82\x03\0hi"s);
  engine.StopAndJoin();
  EXPECT_TRUE(deafClient.IsClosing());
}

TEST(Wire, APeerThatReadsSlowlyHoldsUpTheStopOnlyForSeconds) {
  TestEngine engine;
  BytePeer slow(engine.ListenOnSocket());
  const Client peer = engine.WaitForClient();
  // Minutes' worth at the pace below, which never leaves the engine a second without progress.
  const Message large(std::string(kBlockingSize, 'x'));
  for (int i = 0; i < 100; ++i) engine->SendText(peer, large);

  const auto start = std::chrono::steady_clock::now();
  engine->PostCloseOrStop();
  while (!peer.IsClosing()) {
    ASSERT_LT(std::chrono::steady_clock::now() - start, std::chrono::minutes(1));
    slow.Read(64 << 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

TEST(Wire, TheReverseProxyProbeReportsWhatItReached) {
  TestEngine engine;
  const std::string url = "ws://127.0.0.1:" + std::to_string(engine.ListenOnWebSocket());
  std::string report;
  EXPECT_TRUE(Engine::PingReverseProxy(url, report));
  EXPECT_THAT(report, testing::MatchesRegex("ReverseProxy ping succeeded to the URL " + url +
                                            " in [0-9]+\\.[0-9]{6} milliseconds"));
}

}  // namespace
}  // namespace QZ::Testing
