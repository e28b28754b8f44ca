/*
 * Checks that Cuid and NodeUid texts are unique, well formed and comparable. The Cuid cases cut
 * the text into its base 36 fields: time at 1, counter at 9 and a random part at 17.
 */
#include <gmock/gmock.h>

#include <set>
#include <thread>
#include <unordered_set>

#include <qz/core/clock.h>
#include <qz/core/node_uid.h>

namespace QZ {
namespace {

std::uint64_t field(const Cuid& cuid, std::size_t position, std::size_t width) {
  return std::stoull(cuid.GetStringView().Sub(position, width).ToString(), nullptr, 36);
}

TEST(Cuid, ThreadsGenerateDistinctIds) {
  constexpr std::size_t kEach = 2000;
  std::vector<std::vector<Cuid>> batches(4);
  {
    std::vector<std::jthread> threads;
    for (auto& batch : batches) {
      // Each thread fills only its own batch, and the jthreads join at the end of the block,
      // before the batches are read.
      threads.emplace_back([&batch] { std::generate_n(std::back_inserter(batch), kEach, Cuid::Generate); });
    }
  }
  std::set<std::uint64_t> counts;
  std::set<std::uint64_t> firstDraws;
  for (const auto& batch : batches) {
    // The threads share one counter, so all 8000 values differ. Four base 36 digits hold
    // 1,679,616.
    for (const Cuid& cuid : batch) counts.insert(field(cuid, 9, 4));
    // Threads that started from the same random state would agree here.
    firstDraws.insert(field(batch.front(), 17, 8));
    EXPECT_THAT(batch.back().GetStringView().Data(), testing::MatchesRegex("c[0-9a-z]{24}"));
  }
  EXPECT_EQ(counts.size(), batches.size() * kEach);
  EXPECT_EQ(firstDraws.size(), batches.size());
}

TEST(Cuid, StartsWithTheTimeOfTheLibraryClock) {
  MockTime time;
  time.FastForward(86'400);
  const double before = getCurrentTime();
  const double seconds = static_cast<double>(field(Cuid(Cuid::generate), 1, 8)) / 1000;
  // The field holds whole milliseconds, so cutting can put it up to one behind the clock.
  EXPECT_GE(seconds, before - 0.002);
  EXPECT_LE(seconds, getCurrentTime());
}

TEST(NodeUid, ComparesAndHashesByText) {
  const NodeUid fresh;
  const NodeUid parsed = NodeUid::FromText(fresh.GetStringView());
  const NodeUid spelledOut = NodeUid::FromText("cUndefNodeUidUndefNodeUid");
  // One character short of the 25 needed, so it becomes the undefined Cuid text, which is not the
  // undefined NodeUid.
  const NodeUid malformed = NodeUid::FromText(std::string(24, 'a'));
  EXPECT_EQ(malformed.GetStringView(), "cUndefCuidUndefCuidUndefC");
  EXPECT_TRUE(spelledOut.IsUndefined());
  EXPECT_FALSE(malformed.IsUndefined() || fresh.IsUndefined());
  EXPECT_TRUE(malformed < NodeUid::undefined);

  const std::unordered_set<NodeUid> distinct{fresh,     parsed,   spelledOut, NodeUid(nullptr),
                                             malformed, NodeUid()};
  // Six entries make four: `parsed` equals `fresh`, and the null one equals the spelled-out
  // undefined id.
  EXPECT_EQ(distinct.size(), 4u);
  // The hash is pinned to an exact number, so a change of algorithm fails here.
  EXPECT_EQ(std::hash<NodeUid>()(NodeUid::undefined), 0xb4e14ee54767a682u);
}

}  // namespace
}  // namespace QZ
