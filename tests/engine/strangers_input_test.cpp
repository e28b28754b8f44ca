// What all strangers have sent and that waits to be dispatched is bounded together: past the bound, a
// stranger that sends is read no further until the dispatch has taken the total back under half, while
// trusted peers are never paused for it. One round of reading takes from a stranger no more messages than
// its bound on a round lets them hold, however small they are.

#include <gmock/gmock.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <qz/core/binary.h>

#include "engine/client.h"
#include "engine/input_queue.h"
#include "engine/node_socket.h"
#include "engine/output.h"
#include "engine/queued_message.h"
#include "support/wait.h"
#include "transport/frame_header.h"
#include "transport/header_word.h"
#include "transport/socket.h"
#include "transport/stranger_bounds.h"
#include "transport/tcp.h"

namespace QZ {
namespace {

using Testing::kPatience;

/// A transport that says whether it is a WebSocket and keeps the pauses that it is asked for.
class PausableOutput : public Output {
 public:
  explicit PausableOutput(bool webSocket) : webSocket_(webSocket) {}
  SendResult Send(std::span<QueuedMessage> /*messages*/) override { return {}; }
  bool IsWebSocket() const override { return webSocket_; }
  void PauseReading(ReadPause cause, bool paused) override {
    const auto bit = static_cast<std::uint8_t>(cause);
    pauses_ = paused ? pauses_ | bit : pauses_ & ~bit;
  }
  bool IsPausedFor(ReadPause cause) const { return (pauses_ & static_cast<std::uint8_t>(cause)) != 0; }

 private:
  bool webSocket_;
  std::uint8_t pauses_ = 0;
};

/// Below what pauses one stranger by itself.
constexpr std::size_t kMessageBytes = 100 * 1024;
/// Together well past what all strangers may have waiting.
constexpr std::size_t kStrangers = 400;

struct Peer {
  std::shared_ptr<PausableOutput> output;
  Client client;
};

Peer makePeer(bool webSocket) {
  auto output = std::make_shared<PausableOutput>(webSocket);
  return {output, Client::CreateAccepted(output)};
}

void send(InputQueue& queue, const Peer& peer) {
  const std::string payload(kMessageBytes, 's');
  std::vector<QueuedMessage> messages(1);
  messages[0].payload = Binary::Copy(payload.data(), payload.size());
  ASSERT_TRUE(queue.Push(peer.client, messages));
}

std::size_t pausedCount(const std::vector<Peer>& peers) {
  std::size_t paused = 0;
  for (const Peer& peer : peers) paused += peer.output->IsPausedFor(ReadPause::kStrangersInput) ? 1 : 0;
  return paused;
}

TEST(StrangersInput, PausesTheCrowdPastAJointBoundAndResumesItOnceDispatched) {
  InputQueue queue;
  std::vector<Peer> strangers;
  for (std::size_t i = 0; i < kStrangers; ++i) strangers.push_back(makePeer(true));
  const Peer trusted = makePeer(false);

  for (const Peer& stranger : strangers) send(queue, stranger);
  send(queue, trusted);
  for (const Peer& stranger : strangers) EXPECT_FALSE(stranger.output->IsPausedFor(ReadPause::kInput));
  const std::size_t paused = pausedCount(strangers);
  EXPECT_GT(paused, kStrangers / 2) << "of " << kStrangers;
  EXPECT_FALSE(strangers.front().output->IsPausedFor(ReadPause::kStrangersInput));
  EXPECT_TRUE(strangers.back().output->IsPausedFor(ReadPause::kStrangersInput));
  EXPECT_FALSE(trusted.output->IsPausedFor(ReadPause::kStrangersInput));

  std::size_t popped = 0;
  while (pausedCount(strangers) == paused && queue.TryPop()) ++popped;
  EXPECT_EQ(pausedCount(strangers), 0u) << "after " << popped << " of " << kStrangers + 1 << " dispatched";
  EXPECT_GT(popped, kStrangers - paused) << "resumed before the total was under half";
  while (queue.TryPop()) {
  }
}

/// The server's side of a WebSocket connection on loopback, which serves a stranger, and the stranger's.
struct StrangerConnection {
  StrangerConnection() {
    int port = 0;
    const Platform::Descriptor listening = createListeningSocket(port, true);
    peer = connectSocket("127.0.0.1", port, false);
    transport = std::make_unique<NodeWebSocket>(
        std::make_unique<Socket>(acceptTcp(listening.Get()).Release()), NodeWebSocket::Side::kServer);
    constexpr std::string_view kUpgrade =
        "GET / HTTP/1.1\r\nHost: here\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    Write(kUpgrade);
  }

  void Write(std::string_view bytes) const {
    ASSERT_TRUE(peer->SendAll(bytes.data(), bytes.size(), kPatience));
  }

  std::unique_ptr<Socket> peer;
  std::unique_ptr<NodeWebSocket> transport;
};

/// A message without a type or number of its own, whose header word is a single byte, unmasked as our own
/// client sends it.
std::string frameOf(std::string_view text) {
  constexpr std::uint64_t kWord = HeaderWord::Make(false);
  std::array<std::uint8_t, kMaxFrameHeaderSize + HeaderWord::kMaxEncodedSize> head{};
  const std::size_t headSize =
      writeWebSocketHeader(head.data(), HeaderWord::EncodedSize(kWord) + text.size(), false);
  HeaderWord::Write(kWord, &head[headSize]);
  return std::string(head.begin(),
                     head.begin() + static_cast<std::ptrdiff_t>(headSize + HeaderWord::EncodedSize(kWord)))
      .append(text);
}

std::size_t costOf(const std::vector<QueuedMessage>& messages) {
  std::size_t cost = 0;
  for (const QueuedMessage& message : messages) cost += message.payload.GetSize() + kQueuedMessageOverhead;
  return cost;
}

// The smallest frames: a header word of one byte and nothing else, 87,000 messages in 256 KiB of them, which
// hold 27 times their bytes. Messages of 2 KiB, as a page may send them, are all read too, in order.
TEST(StrangersInput, ARoundOfReadingTakesMessagesThatHoldAtMostItsBound) {
  struct Case {
    const char* name;
    std::size_t payload;
    std::size_t frames;
  };
  for (const Case& sent : {Case{"smallest", 0, 300'000}, Case{"pages'", 2048, 500}}) {
    SCOPED_TRACE(sent.name);
    StrangerConnection connection;
    const auto textOf = [&](std::size_t index) {
      return std::string(sent.payload, static_cast<char>('a' + index % 26));
    };
    std::string frames;
    for (std::size_t i = 0; i < sent.frames; ++i) frames += frameOf(textOf(i));
    std::thread writer([&] { connection.Write(frames); });

    std::size_t received = 0;
    std::size_t largest = 0;
    std::vector<QueuedMessage> messages;
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (received < sent.frames && std::chrono::steady_clock::now() < deadline) {
      if (connection.transport->Receive(messages, true, 0) == Output::Reception::kLost) break;
      largest = std::max(largest, costOf(messages));
      for (const QueuedMessage& message : messages) {
        if (message.payload.ToString() != textOf(received++)) ADD_FAILURE() << "message " << received - 1;
      }
      messages.clear();
    }
    writer.join();
    EXPECT_EQ(received, sent.frames);
    EXPECT_LE(largest, StrangerBounds::kReadingRound);
    std::printf("Of %zu %s messages, a round took at most %zu bytes' worth, where %zu are allowed\n",
                sent.frames, sent.name, largest, StrangerBounds::kReadingRound);
  }
}

}  // namespace
}  // namespace QZ
