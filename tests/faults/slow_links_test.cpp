// A page on a slow uplink sends one message, in one frame, for longer than two rounds of pings of a worker's
// WebSocket port, and can answer no ping before its frame has ended: the bytes of the frame show that it
// lives, and it gets its answer. Peers beside it that fall silent, before any frame or within one, are still
// closed by the same rounds.

#include <gmock/gmock.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <iostream>
#include <string>

#include "engine/socket_listener.h"
#include "idle_crowd.h"
#include "strangers.h"
#include "support/wait.h"
#include "transport/stranger_bounds.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = std::size_t{1} << 20;
constexpr std::size_t kMessageSize = 9 * kMiB;
/// 1.5 Mbit/s, a browser's uplink on many a home line.
constexpr std::size_t kUplinkBytesPerSecond = 1'500'000 / 8;
constexpr auto kSendingTime = std::chrono::seconds(kMessageSize / kUplinkBytesPerSecond);
static_assert(kSendingTime > 2 * StrangerBounds::kPingPeriod,
              "the frame must outlast the round that pings the page and the one that would close it");
/// The latest that a peer which sends nothing may be closed: it upgraded just after a round, the next one
/// pings it and the one after closes it.
constexpr auto kSilentPeerLimit = 2 * StrangerBounds::kPingPeriod + kPatience;

std::chrono::seconds secondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start);
}

TEST(SlowLinks, APageWhoseOneFrameOutlastsTwoPingRoundsIsAnsweredWhilePeersThatFallSilentAreClosed) {
  const EchoingWorker worker;

  // One says nothing once upgraded; the other stops in the middle of its frame.
  IdleCrowd mute(kStrangerAddress);
  mute.Attack(worker.Port(), 1, IdleCrowd::kUpgradeRequest);
  WebPage stalled(worker.Port(), {.source = kStrangerAddress});
  const std::string frame = WebPage::Frame(0x82, WebPage::MessagePayload(std::string(kMiB, 's')), true);
  ASSERT_TRUE(stalled.Write(std::string_view(frame).substr(0, frame.size() / 2)));

  const Clock::time_point start = Clock::now();
  WebPage page(worker.Port(), {.uplinkBytesPerSecond = kUplinkBytesPerSecond});
  std::string request(kWeighQuestion);
  request.resize(kMessageSize, 'w');
  std::future<std::string> answer = std::async(std::launch::async, [&] { return page.Ask(request); });

  EXPECT_TRUE(waitUntil([&] { return mute.Held() == 0 && stalled.IsClosed(); }, kSilentPeerLimit));
  std::cout << "The silent peers were closed after " << secondsSince(start).count() << " s\n";
  // Else the rounds that closed them could not have closed the page.
  EXPECT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::timeout);

  EXPECT_EQ(answer.get(), weightOf(request));
  const std::chrono::seconds answeredAfter = secondsSince(start);
  std::cout << "The page was answered after " << answeredAfter.count() << " s\n";
  EXPECT_GE(answeredAfter, kSendingTime);
}

}  // namespace
}  // namespace QZ
