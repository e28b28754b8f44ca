// What all strangers have sent and that waits to be dispatched is bounded together: past the bound, a
// stranger that sends is read no further until the dispatch has taken the total back under half, while
// trusted peers are never paused for it.

#include <gmock/gmock.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <qz/core/binary.h>

#include "engine/client.h"
#include "engine/input_queue.h"
#include "engine/output.h"

namespace QZ {
namespace {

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

}  // namespace
}  // namespace QZ
