// Strangers that ask a hypervisor for its monitoring document and never read the answers cost it a bounded
// share of its memory and of its compute thread, however many they are, and honest peers go on being served.
// FAULT_TEST_STRANGERS caps the number of strangers of the largest attack.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "footprint.h"
#include "strangers.h"
#include "support/hypervisor_process.h"
#include "support/json_text.h"
#include "support/raw_peer.h"
#include "support/wait.h"
#include "transport/header_word.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

/// The document holds the group name, and the settings file as it was read: a long name makes each request,
/// however small, is answered at hundreds of times its size.
constexpr std::size_t kSettingsFiller = 16 * 1024;
/// The requests that each stranger writes at once, whose answers would hold several MiB.
constexpr std::size_t kRequestsPerStranger = 400;
/// What an honest page asks before it reads: its answers, some 130 KB, wait for it all together. Were they
/// more than what waits for each stranger, it would be the first to be given up.
constexpr std::size_t kLateRequests = 4;
constexpr std::string_view kGraph = R"({"_":"graph"})";

/// Under the sanitizers, which make each of them several times costlier to serve, a hundred at most.

std::string requestsOf(std::string_view text, std::size_t count) {
  std::string requests;
  for (std::uint32_t number = 1; number <= count; ++number)
    requests += webSocketFrame(HeaderWord::Make(false, number, HeaderType::kRequest), text);
  return requests;
}

class UnreadAnswers : public testing::TestWithParam<std::size_t> {};

TEST_P(UnreadAnswers, CostTheHypervisorABoundedShareWhileHonestPeersAreServed) {
  const std::size_t strangers = strangersAtMost(GetParam());
  HypervisorProcess hypervisor({.settings = R"("group":")" + std::string(kSettingsFiller, '.') + "\"",
                                .webSocket = true,
                                .variables = {{"GLIBC_TUNABLES", kReturningAllocator}}});
  const int pid = hypervisor.Process().Pid();
  // The first answers build what every later one reuses.
  RawPeer first(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  const std::size_t answer = first.AnswersTo(first.SendRequest(kGraph)).back().size();
  const std::uint64_t start = privateBytesOf(pid);

  PeakMemory peak(pid);
  const std::string requests = requestsOf(kGraph, kRequestsPerStranger);
  std::vector<std::unique_ptr<Asker>> askers;
  for (std::size_t i = 0; i < strangers; ++i)
    askers.push_back(std::make_unique<Asker>(hypervisor.WebSocketPort(), requests));
  for (const auto& asker : askers) asker->WriteOn();

  // Honest peers that come while the strangers wait for their answers; one of them reads late.
  RawPeer late(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  std::vector<std::uint32_t> lateRequests;
  for (std::size_t i = 0; i < kLateRequests; ++i) lateRequests.push_back(late.SendRequest(kGraph));
  RawPeer tool(hypervisor.Port());
  const Clock::duration toolTime =
      timeOf([&] { EXPECT_EQ(tool.Ask(kGraph).ReadInt32("port"), hypervisor.Port()); });
  RawPeer page(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  const Clock::duration pageTime =
      timeOf([&] { EXPECT_EQ(page.Ask(kGraph).ReadInt32("port"), hypervisor.Port()); });
  for (const auto& asker : askers) asker->WriteOn();
  EXPECT_EQ(page.Ask(kGraph).ReadInt32("port"), hypervisor.Port());
  const std::uint64_t during = peak.Stop();
  EXPECT_LT(toolTime, kHonestPatience);
  EXPECT_LT(pageTime, kHonestPatience);
  // The first peer, the late reader, the tool and the page come besides; a document is the largest answer.
  const std::uint64_t allowance = crowdAllowance(strangers, kGraph.size(), answer, 4);
  EXPECT_LE(during, start + allowance) << (during - start) / 1024 << " KiB more, of " << allowance / 1024;

  for (const std::uint32_t request : lateRequests) {
    const std::vector<std::string> answers = late.AnswersTo(request);
    ASSERT_FALSE(answers.empty()) << "the late reader lost its connection";
    EXPECT_EQ(parseJson(answers.back()).ReadInt32("port"), hypervisor.Port());
  }

  askers.clear();
  const auto back = [&] { return privateBytesOf(pid) <= start + kGrowthAllowance; };
  EXPECT_TRUE(waitUntil(back)) << (privateBytesOf(pid) - start) / 1024 << " KiB more";
  EXPECT_EQ(page.Ask(kGraph).ReadInt32("port"), hypervisor.Port());
  fmt::print(
      "With {} strangers the honest tool was answered in {} ms and the page in {} ms; the hypervisor "
      "went from {} KiB to at most {} KiB, where {} KiB more are allowed, and {} KiB once they had gone.\n",
      strangers, toolTime / 1ms, pageTime / 1ms, start >> 10, during >> 10, allowance >> 10,
      privateBytesOf(pid) >> 10);
  fmt::print("{}\n", hypervisor.Process().Output());
}

INSTANTIATE_TEST_SUITE_P(Strangers, UnreadAnswers, testing::Values(50, 100, 300));

}  // namespace
}  // namespace QZ
