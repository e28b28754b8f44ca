// Strangers that send a worker's WebSocket port requests whose answers are as large as they are, and never
// read them, cost the worker a bounded share of its memory, however many they are, while an honest page
// beside them is served at once, a large answer too. FAULT_TEST_STRANGERS caps the number of strangers.

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "footprint.h"
#include "strangers.h"
#include "support/wait.h"
#include "web_page.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// Each stranger's requests, whose answers are as large.
constexpr std::size_t kEchoedBytes = 60 * 1024;
constexpr std::size_t kRequestsPerStranger = 64;
/// The honest page's large answer, just below what it takes.
constexpr std::size_t kLargeAnswer = 1000 * 1000;

/// Shared by all the askers, which would otherwise hold a copy each.
std::shared_ptr<const std::string> echoRequests(std::size_t count) {
  const std::string request = std::string(kEchoQuestion) + std::string(kEchoedBytes, 'e');
  auto requests = std::make_shared<std::string>();
  for (std::size_t i = 0; i < count; ++i)
    *requests += WebPage::Frame(0x82, WebPage::MessagePayload(request), true);
  return requests;
}

class UnreadEchoes : public testing::TestWithParam<std::size_t> {};

TEST_P(UnreadEchoes, CostTheWorkerABoundedShareWhileAnHonestPageIsServed) {
  const std::size_t strangers = strangersAtMost(GetParam());
  EchoingWorker worker;
  WebPage page(worker.Port(), {});
  ASSERT_EQ(page.Ask(std::string(kEchoQuestion) + "warm"), "warm");
  const std::uint64_t start = privateBytesOf(worker.Pid());

  PeakMemory peak(worker.Pid());
  const auto requests = echoRequests(kRequestsPerStranger);
  std::vector<std::unique_ptr<Asker>> askers;
  for (std::size_t i = 0; i < strangers; ++i)
    askers.push_back(std::make_unique<Asker>(worker.Port(), requests));
  for (const auto& asker : askers) asker->WriteOn();

  const std::string large(kLargeAnswer, 'L');
  const Clock::duration smallTime =
      timeOf([&] { EXPECT_EQ(page.Ask(std::string(kEchoQuestion) + "hi"), "hi"); });
  for (const auto& asker : askers) asker->WriteOn();
  const Clock::duration largeTime =
      timeOf([&] { EXPECT_EQ(page.Ask(std::string(kEchoQuestion) + large).size(), large.size()); });
  for (const auto& asker : askers) asker->WriteOn();
  WebPage late(worker.Port(), {});
  const Clock::duration lateTime =
      timeOf([&] { EXPECT_EQ(late.Ask(std::string(kEchoQuestion) + "hi"), "hi"); });
  const std::uint64_t during = peak.Stop();
  EXPECT_LT(smallTime, kHonestPatience);
  EXPECT_LT(largeTime, kHonestPatience);
  EXPECT_LT(lateTime, kHonestPatience);
  // The two pages come besides, and the large echo is the largest message.
  const std::uint64_t allowance =
      crowdAllowance(strangers, kEchoQuestion.size() + kEchoedBytes, kEchoQuestion.size() + kLargeAnswer, 2);
  EXPECT_LE(during, start + allowance) << (during - start) / 1024 << " KiB more, of " << allowance / 1024;

  askers.clear();
  const auto back = [&] { return privateBytesOf(worker.Pid()) <= start + kGrowthAllowance; };
  EXPECT_TRUE(waitUntil(back)) << (privateBytesOf(worker.Pid()) - start) / 1024 << " KiB more";
  EXPECT_EQ(page.Ask(std::string(kEchoQuestion) + "after"), "after");
  fmt::print(
      "With {} strangers the page was answered in {} ms, {} ms for {} bytes, a new page in {} ms; the worker "
      "went from {} KiB to at most {} KiB, where {} KiB more are allowed, and {} KiB once they had gone.\n",
      strangers, smallTime / 1ms, largeTime / 1ms, kLargeAnswer, lateTime / 1ms, start >> 10, during >> 10,
      allowance >> 10, privateBytesOf(worker.Pid()) >> 10);
}

INSTANTIATE_TEST_SUITE_P(Strangers, UnreadEchoes, testing::Values(20, 50));
INSTANTIATE_TEST_SUITE_P(Crowds, UnreadEchoes, testing::Values(200, 1000));

/// Strangers that each hold somewhat less than the answers that an honest page, reading through a slow link,
/// has waiting for a moment, and together more than they may hold.
constexpr std::size_t kCrowd = 200;
constexpr std::size_t kRequestsPerCrowdStranger = 5;
constexpr int kSlowLink = 4096;
constexpr std::size_t kLargeAnswers = 4;

TEST(UnreadEchoes, LeaveASlowPageItsLargeAnswers) {
  EchoingWorker worker;
  WebPage page(worker.Port(), {});
  WebPage slow(worker.Port(), {.receiveBuffer = kSlowLink});
  const auto requests = echoRequests(kRequestsPerCrowdStranger);
  std::vector<std::unique_ptr<Asker>> askers;
  for (std::size_t i = 0; i < strangersAtMost(kCrowd); ++i)
    askers.push_back(std::make_unique<Asker>(worker.Port(), requests));
  ASSERT_EQ(page.Ask(std::string(kEchoQuestion) + "hi"), "hi");

  const std::string large(kLargeAnswer, 'L');
  for (std::size_t i = 0; i < kLargeAnswers; ++i) {
    for (const auto& asker : askers) asker->WriteOn();
    ASSERT_EQ(slow.Ask(std::string(kEchoQuestion) + large).size(), large.size()) << "answer " << i;
  }
  EXPECT_EQ(page.Ask(std::string(kEchoQuestion) + "hi"), "hi");
}

}  // namespace
}  // namespace QZ
