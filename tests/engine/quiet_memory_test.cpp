#include <gmock/gmock.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/process.h"
#include "platform/sanitizers.h"
#include "test_engine.h"

namespace QZ::Testing {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t kMiB = std::uint64_t{1} << 20;
/// Blocks that the allocator takes from its heaps, not from mappings of their own.
constexpr std::size_t kBlockBytes = 32 * 1024;
constexpr std::size_t kHeldBytes = 64 * kMiB;

std::uint64_t ownResidentBytes() { return Platform::residentBytesOf(::getpid()).value_or(0); }

// Messages posted in process, and those that the compute thread reads from shared memory itself, pass no
// descriptor: the I/O thread sees nothing of a burst that its handlers hold and then free.
TEST(QuietMemory, WhatHandlersFreedGoesBackOnceTheComputeThreadIsQuietThoughTheIoThreadSawNothing) {
  if (Platform::kUnderSanitizers)
    GTEST_SKIP() << "a sanitizer's allocator gives back what is freed as it sees fit";
  std::vector<std::unique_ptr<char[]>> held;
  // Small blocks that stay between the large ones, as a busy process's do, so that what is freed lies
  // below the top of the heap.
  std::vector<std::unique_ptr<char[]>> pins;
  TestEngine engine([&](const Incoming& in) {
    if (in.bytes == "hold") {
      for (std::size_t size = 0; size < kHeldBytes; size += kBlockBytes) {
        held.push_back(std::make_unique<char[]>(kBlockBytes));
        std::memset(held.back().get(), 1, kBlockBytes);
        pins.push_back(std::make_unique<char[]>(64));
      }
    } else if (in.bytes == "free") {
      held.clear();
      held.shrink_to_fit();
    }
  });
  const std::uint64_t before = ownResidentBytes();
  engine->PostText("hold");
  waitForLines(engine.messages, 1);
  EXPECT_GE(ownResidentBytes(), before + kHeldBytes / 2);
  // Long enough for the I/O thread to have gone quiet, had it seen anything.
  std::this_thread::sleep_for(1500ms);
  engine->PostText("free");
  waitForLines(engine.messages, 2);

  EXPECT_TRUE(waitUntil([&] { return ownResidentBytes() < before + 8 * kMiB; }, 10s))
      << (ownResidentBytes() - before) / kMiB << " MiB more";
  engine.StopAndJoin();
}

}  // namespace
}  // namespace QZ::Testing
