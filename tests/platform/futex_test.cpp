/*
 * Maps one named memory twice in this process and checks that a wake sent through one address ends
 * a sleep on the other.
 */
#include "platform/futex.h"

#include <gmock/gmock.h>
#include <unistd.h>

#include <string>

#include "platform/shared_memory.h"
#include "support/futex_sleeper.h"
#include "support/wait.h"

namespace QZ::Platform {
namespace {

using Testing::FutexSleeper;
using Testing::waitUntil;

TEST(SharedWord, AWakeThroughOneMappingEndsASleepThroughAnother) {
  const std::string name = "qz.test.futex." + std::to_string(::getpid());
  SharedMemory mine;
  SharedMemory theirs;
  ASSERT_FALSE(mine.Create(name, sizeof(std::atomic<std::uint32_t>)));
  ASSERT_TRUE(theirs.Open(name));
  // With equal addresses, a wake that is private to an address would pass as well.
  ASSERT_NE(mine.GetData(), theirs.GetData());
  auto& word = *static_cast<std::atomic<std::uint32_t>*>(mine.GetData());
  auto& sameWord = *static_cast<std::atomic<std::uint32_t>*>(theirs.GetData());

  const FutexSleeper sleeper(word, 0);
  // A wake sent before the sleep has begun would find nobody.
  ASSERT_TRUE(waitUntil([&] { return sleeper.IsAsleep(); }));
  sameWord = 1;
  wakeSharedSleepersOn(sameWord);
  EXPECT_TRUE(waitUntil([&] { return sleeper.HasWoken(); }));
}

}  // namespace
}  // namespace QZ::Platform
