// FAULT_TEST_CYCLES says how many times each attack is repeated.

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <random>

#include <qz/engine/status.h>
#include <qz/node/context.h>
#include <qz/node/nodes_launcher.h>

#include "footprint.h"
#include "hypervisor/settings/usage_statistics.h"
#include "support/grid.h"
#include "support/named_node.h"
#include "support/raw_peer.h"
#include "transport/stranger_bounds.h"

namespace QZ {
namespace {

using namespace Testing;
using Clock = std::chrono::steady_clock;
using testing::HasSubstr;
using testing::Not;

constexpr std::size_t kWarmUpCycles = 100;
constexpr std::size_t kNameLength = 2048;
constexpr char kGridFull[] = "the grid is full";

/// What the victim holds, as the kernel sees it.
struct Holdings {
  std::uint64_t memory;
  std::size_t descriptors;
};

Holdings holdingsOf(int pid) { return {privateBytesOf(pid), countDescriptors(pid)}; }

void expectHoldingsBack(const char* attack, int pid, const Holdings& start, std::size_t cycles) {
  EXPECT_TRUE(waitUntil([&] { return countDescriptors(pid) <= start.descriptors; }))
      << start.descriptors << " descriptors have become " << countDescriptors(pid);
  const Holdings end = holdingsOf(pid);
  EXPECT_LE(end.memory, start.memory + kGrowthAllowance);
  fmt::print("After {} cycles of {}, the hypervisor went from {} to {} descriptors, and from {} to {} KiB.\n",
             cycles, attack, start.descriptors, end.descriptors, start.memory >> 10, end.memory >> 10);
}

std::size_t occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != text.npos; at = text.find(part, at + 1)) ++count;
  return count;
}

class Names {
 public:
  /// Never the same twice.
  std::string Fresh(std::string_view prefix, std::size_t length = kNameLength) {
    std::string name = fmt::format("{}{}-", prefix, ++count_);
    while (name.size() < length) name += static_cast<char>('a' + random_() % 26);
    return name;
  }

 private:
  std::mt19937 random_{21};
  std::size_t count_ = 0;
};

/// The time that the quickest of a few rounds of selections took, each refused at once. Their pool counts no
/// usage, so every pattern is tried.
Clock::duration quickestSelections(RawPeer& chooser) {
  constexpr int kRounds = 5;
  constexpr int kSelectionsPerRound = 50;
  Clock::duration quickest = Clock::duration::max();
  for (int round = 0; round < kRounds; ++round) {
    const auto start = Clock::now();
    for (int selection = 0; selection < kSelectionsPerRound; ++selection)
      EXPECT_EQ(chooser.Select("render", members(R"({"noQueuing":true})")), std::nullopt);
    quickest = std::min(quickest, Clock::now() - start);
  }
  return quickest;
}

TEST(HypervisorGrowth, UsageNamesThatStrangersMakeUpAreBoundedAndSlowNoSelection) {
  HypervisorProcess hypervisor({.settings = R"("usage":["calc*"])", .webSocket = true});
  const int pid = hypervisor.Process().Pid();
  RawPeer stranger(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  RawPeer chooser(hypervisor.Port());
  chooser.Declare("chooser");
  Names names;
  // The longest names that may be kept, as well as longer ones.
  const auto count = [&] {
    for (const std::size_t length : {kNameLength, StrangerBounds::kUsageNameBytes}) {
      stranger.Send(JSON::JOStream()
                        .Add("_", "usage!")
                        .Add("pool", names.Fresh("calc", length))
                        .Add("usage", names.Fresh("pages", length))
                        .Add("increment", 1));
    }
  };

  for (std::size_t cycle = 0; cycle < kWarmUpCycles; ++cycle) count();
  stranger.Sync();
  const Clock::duration before = quickestSelections(chooser);
  const Holdings start = holdingsOf(pid);
  const std::size_t cycles = faultTestCycles(1000);
  for (std::size_t cycle = 0; cycle < cycles; ++cycle) count();
  stranger.Sync();
  const Clock::duration after = quickestSelections(chooser);

  expectHoldingsBack("fresh usage names", pid, start, cycles);
  EXPECT_LT(after, 2 * before + std::chrono::milliseconds(5))
      << "from " << before.count() << " to " << after.count();
  fmt::print("Selections took {} µs before and {} µs after.\n", before.count() / 1000, after.count() / 1000);

  const JSON::JIStream totals =
      chooser.Ask(R"({"_":"usage?","mode":1})").ReadObject("cumulativeUsage").ReadObject("");
  std::size_t kept = 0;
  for (const JSON::JIStream::Member& pool : totals.GetMembers()) {
    EXPECT_LE(pool.name.size(), StrangerBounds::kUsageNameBytes);
    // Every pool shows the usual three counters, whether it holds them or not.
    kept += totals.ReadObject(pool.name).GetPropertiesCount() - 2;
  }
  EXPECT_LE(kept, StrangerBounds::kUsageNames);
  const std::string output = hypervisor.Process().Output();
  EXPECT_EQ(occurrences(output, "count nothing under a name longer"), 1u) << output;
  EXPECT_LE(occurrences(output, "count nothing under a new one"), 1u) << output;
}

TEST(HypervisorGrowth, RefusalsOfRequestsThatMayNotWaitForABusyPoolStayBetweenRequesterAndHypervisor) {
  HypervisorProcess hypervisor({.settings = provisioningOf({namedWorkerPool(
                                    "calc", "worker", R"("maxNumberOfNodesForThisHypervisor":1)")}),
                                .webSocket = true});
  const int pid = hypervisor.Process().Pid();
  NodesLauncher launcher(Context(hypervisor.Port()));
  NamedNode& holder = NamedNode::Launch(launcher, "holder");
  const NodeId busy = holder.Select("calc");
  ASSERT_THAT(holder.AskName(busy), HasSubstr("worker"));

  RawPeer stranger(hypervisor.WebSocketPort(), RawPeer::Link::kWebSocket);
  stranger.Declare("stranger");
  const auto askInVain = [&] {
    const int32_t selection = stranger.SendSelection("calc", members(R"({"noQueuing":true})"));
    const JSON::JIStream refusal = stranger.Receive("id!");
    EXPECT_EQ(refusal.ReadInt32("uniqueId"), selection);
    EXPECT_EQ(refusal.ReadInt32("status"), static_cast<int32_t>(Status::kClosed));
  };

  for (std::size_t cycle = 0; cycle < kWarmUpCycles; ++cycle) askInVain();
  const Holdings start = holdingsOf(pid);
  const std::size_t cycles = faultTestCycles(1000);
  for (std::size_t cycle = 0; cycle < cycles && !testing::Test::HasFailure(); ++cycle) askInVain();
  stranger.Sync();
  expectHoldingsBack("refused selections", pid, start, cycles);

  EXPECT_FALSE(stranger.HasReceived("id!"));
  EXPECT_THAT(stranger.Ask(R"({"_":"graph","errors":true})").ReadRawObject("errors").ToString(),
              Not(HasSubstr(kGridFull)));
  EXPECT_THAT(hypervisor.Process().Output(), Not(HasSubstr(kGridFull)));
  EXPECT_THAT(holder.AskName(busy), HasSubstr("worker")) << "the worker still serves the holder";
}

}  // namespace
}  // namespace QZ
