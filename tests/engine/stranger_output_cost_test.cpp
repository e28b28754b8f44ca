// What waits for a stranger is counted at no less than what it holds of our memory: the bound past which a
// stranger is read no further, and the one that all strangers share, count it so. An answer of a few bytes
// takes a block of message memory whole.

#include <gmock/gmock.h>
#include <malloc.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <qz/core/message.h>

#include "engine/outputs.h"
#include "support/wait.h"
#include "test_engine.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;

std::int64_t heapInUse() {
  const struct mallinfo2 heap = ::mallinfo2();
  return static_cast<std::int64_t>(heap.uordblks + heap.hblkhd);
}

TEST(StrangersOutput, WhatWaitsForAStrangerIsCountedAtWhatItHolds) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' allocator counts what it keeps of freed blocks";
#endif
  // Far more than the system's buffers take, whatever their sizes, so that most of it waits with us.
  constexpr std::size_t kWaiting = 4 * StrangerBounds::kBehindBytes;
  constexpr std::size_t kMostAnswers = 20'000'000;
  constexpr std::size_t kBatch = 10'000;
  // Each made apart, as a handler makes them.
  constexpr char kAnswer[] = "an answer of a few bytes";
  TestEngine engine;
  BytePeer stranger(engine.ListenOnWebSocket());
  stranger.Write(
      "GET / HTTP/1.1\r\nHost: here\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  const Client client = engine.WaitForClient();
  const std::int64_t before = heapInUse();

  std::size_t sent = 0;
  while (Outputs::GetBacklogCost(client) < kWaiting && sent < kMostAnswers) {
    for (std::size_t i = 0; i < kBatch; ++i) engine->SendText(client, Message(kAnswer));
    sent += kBatch;
    ASSERT_TRUE(
        waitUntil([&] { return Outputs::GetWaitingCost(client) == Outputs::GetBacklogCost(client); }));
  }
  ASSERT_GE(Outputs::GetBacklogCost(client), kWaiting) << "after " << sent << " answers";

  const auto counted = [&] {
    return static_cast<std::int64_t>(Outputs::GetWaitingCost(client) + client.GetTransport()->GetHeldBytes());
  };
  // Once the queues have given back the room that the burst took.
  EXPECT_TRUE(waitUntil([&] { return heapInUse() - before <= counted(); }))
      << heapInUse() - before << " bytes held, " << counted() << " counted";
  std::printf("%zu answers, of which %zu wait: %lld bytes held, %lld counted\n", sent,
              Outputs::GetBacklogCost(client) / (sizeof kAnswer - 1 + kQueuedMessageOverhead),
              static_cast<long long>(heapInUse() - before), static_cast<long long>(counted()));
}

}  // namespace
}  // namespace QZ
