#include "transport/stranger_budget.h"

#include <gmock/gmock.h>

#include <memory>
#include <string>
#include <vector>

namespace QZ {
namespace {

constexpr std::size_t kLimit = 100;
/// Past it, the largest share goes first; below it, the oldest.
constexpr std::size_t kCommon = 20;

/// A connection's share, whose release succeeds unless the connection is busy. All from one address unless
/// told otherwise.
struct Holder {
  explicit Holder(StrangerBudget& budget, bool busy = false, const std::string& address = "a")
      : share(budget, address) {
    share.OnGivenUp([this, busy] { return released = !busy; }, [this] { woken = true; });
  }
  StrangerBudget::Share share;
  bool released = false;
  bool woken = false;
};

TEST(StrangerBudget, TheLargestShareGoesFirstAndFreesItsBytesAtOnceWhenItCan) {
  StrangerBudget budget(kLimit, kCommon);
  Holder largest(budget), smaller(budget), growing(budget);
  ASSERT_TRUE(largest.share.Hold(50));
  ASSERT_TRUE(smaller.share.Hold(30));
  EXPECT_TRUE(growing.share.Hold(21));
  EXPECT_TRUE(largest.share.IsGivenUp() && largest.released && largest.woken);
  EXPECT_FALSE(smaller.share.IsGivenUp() || smaller.woken || growing.share.IsGivenUp());
  EXPECT_EQ(budget.GetHeld(), 51u);
  // What it then reports changes nothing for the others.
  EXPECT_FALSE(largest.share.Hold(60));
  EXPECT_EQ(budget.GetHeld(), 51u);
  EXPECT_TRUE(growing.share.Hold(70));
  EXPECT_TRUE(smaller.share.Hold(0));
}

TEST(StrangerBudget, AShareThatPassesTheBoundByItselfIsTheOneToGo) {
  StrangerBudget budget(kLimit, kCommon);
  Holder other(budget), growing(budget, true);
  ASSERT_TRUE(other.share.Hold(40));
  EXPECT_FALSE(growing.share.Hold(61));
  EXPECT_TRUE(growing.share.IsGivenUp());
  EXPECT_FALSE(growing.woken || other.share.IsGivenUp());
  EXPECT_EQ(budget.GetHeld(), 40u);
}

/// What an owner keeps of a connection's finished messages, such as those behind its login, is held with its
/// unfinished one, and goes with it: at once, on the thread that gives it up, when the keeper is not busy.
TEST(StrangerBudget, WhatIsKeptOfFinishedMessagesCountsInTheShareAndGoesWithIt) {
  StrangerBudget budget(kLimit, kCommon);
  Holder keeper(budget), busyKeeper(budget), growing(budget), other(budget, false, "b");
  bool kept = true;
  bool busyAsked = false;
  keeper.share.OnKeptGivenUp([&] {
    kept = false;
    return true;
  });
  busyKeeper.share.OnKeptGivenUp([&] {
    busyAsked = true;
    return false;
  });
  ASSERT_TRUE(keeper.share.Hold(10));
  ASSERT_TRUE(keeper.share.HoldKept(30));
  ASSERT_TRUE(busyKeeper.share.HoldKept(35));
  EXPECT_EQ(budget.GetHeld(), 75u);
  EXPECT_TRUE(growing.share.Hold(30));
  EXPECT_TRUE(keeper.share.IsGivenUp() && keeper.released && !kept);
  EXPECT_FALSE(busyKeeper.share.IsGivenUp() || busyAsked);
  EXPECT_EQ(budget.GetHeld(), 65u);
  // A keeper that is busy lets go itself, once it learns that it was given up.
  EXPECT_TRUE(other.share.Hold(40));
  EXPECT_TRUE(busyKeeper.share.IsGivenUp() && busyAsked);
  EXPECT_FALSE(busyKeeper.share.HoldKept(40));
  EXPECT_EQ(budget.GetHeld(), 70u);
}

/// So that a message as large as the limit is taken behind what a login keeps, as it is from a stranger that
/// keeps nothing: while no other share holds anything.
TEST(StrangerBudget, AShareAlonePassesTheLimitByWhatItMayKeep) {
  constexpr std::size_t kAloneKept = 10;
  StrangerBudget budget(kLimit, kCommon, kAloneKept);
  Holder login(budget), other(budget), last(budget);
  ASSERT_TRUE(login.share.HoldKept(kAloneKept));
  EXPECT_TRUE(login.share.Hold(kLimit));
  EXPECT_TRUE(login.share.Hold(0) && login.share.HoldKept(kLimit + kAloneKept));
  EXPECT_TRUE(other.share.Hold(1));
  EXPECT_TRUE(login.share.IsGivenUp());
  EXPECT_EQ(budget.GetHeld(), 1u);
  ASSERT_TRUE(other.share.Hold(0));
  EXPECT_FALSE(last.share.Hold(kLimit + kAloneKept + 1));
}

TEST(StrangerBudget, ABusyConnectionIsWokenToLetGoAndCountsNoMore) {
  StrangerBudget budget(kLimit, kCommon);
  Holder busy(budget, true), growing(budget);
  ASSERT_TRUE(busy.share.Hold(80));
  EXPECT_TRUE(growing.share.Hold(30));
  EXPECT_TRUE(busy.share.IsGivenUp() && busy.woken && !busy.released);
  EXPECT_EQ(budget.GetHeld(), 30u);
  {
    Holder gone(budget);
    ASSERT_TRUE(gone.share.Hold(60));
  }
  EXPECT_EQ(budget.GetHeld(), 30u);
}

TEST(StrangerBudget, AmongMessagesOfACommonSizeTheOneThatBeganFirstGoesThoughItIsSmaller) {
  StrangerBudget budget(kLimit, kCommon);
  constexpr std::size_t kKept = kCommon - 1, kKeepers = 4;
  std::vector<std::unique_ptr<Holder>> keepers;
  for (std::size_t i = 0; i < kKeepers; ++i) {
    keepers.push_back(std::make_unique<Holder>(budget));
    ASSERT_TRUE(keepers.back()->share.Hold(kKept));
  }
  Holder filler(budget), sending(budget);
  ASSERT_TRUE(filler.share.Hold(kLimit - kKeepers * kKept - kCommon + 1));
  for (std::size_t held = 1; held <= kCommon; ++held) EXPECT_TRUE(sending.share.Hold(held));
  EXPECT_FALSE(sending.share.IsGivenUp() || filler.share.IsGivenUp());
  EXPECT_TRUE(keepers[0]->share.IsGivenUp() && keepers[0]->released);
  EXPECT_FALSE(keepers[1]->share.IsGivenUp());
  // Once it has ended, a message that begins is younger than those that were kept.
  EXPECT_TRUE(sending.share.Hold(0));
  EXPECT_TRUE(sending.share.Hold(kCommon));
  Holder late(budget);
  EXPECT_TRUE(late.share.Hold(kKept));
  EXPECT_TRUE(keepers[1]->share.IsGivenUp());
  EXPECT_FALSE(sending.share.IsGivenUp() || late.share.IsGivenUp());
}

/// Shares that hold their bytes one after another, from the address that they name; the last passes the
/// limit.
struct Crowding {
  const char* what;
  std::vector<std::pair<const char*, std::size_t>> holds;
  /// Those of `holds` whose shares are given up.
  std::vector<std::size_t> givenUp;
};

const Crowding kCrowdings[] = {
    {"a crowd that holds the most loses its oldest, though a share of another address began first",
     {{"a", 15}, {"b", 17}, {"b", 17}, {"b", 17}, {"b", 17}, {"b", 17}, {"c", 1}},
     {1}},
    {"a share larger than a common message is kept beside a crowd that holds more",
     {{"a", 30}, {"b", 9}, {"b", 9}, {"b", 9}, {"b", 9}, {"b", 9}, {"b", 9}, {"b", 9}, {"b", 9}},
     {1}},
    {"within the crowd the largest goes while it holds more than a common message",
     {{"a", 19}, {"b", 10}, {"b", 25}, {"b", 10}, {"b", 10}, {"c", 27}},
     {2}},
    {"each share that goes is taken from the address that then holds the most",
     {{"a", 30}, {"b", 17}, {"b", 17}, {"b", 17}, {"b", 17}, {"c", 40}},
     {1, 2, 5}},
    {"an address loses its young share when every other holds less",
     {{"q", 9}, {"r", 9}, {"s", 9}, {"t", 9}, {"u", 9}, {"v", 9}, {"w", 9}, {"x", 9}, {"y", 9}, {"p", 20}},
     {9}},
};

TEST(StrangerBudget, SharesAreGivenUpFromTheAddressWhoseSharesHoldTheMost) {
  for (const Crowding& crowding : kCrowdings) {
    SCOPED_TRACE(crowding.what);
    StrangerBudget budget(kLimit, kCommon);
    std::vector<std::unique_ptr<Holder>> holders;
    std::size_t held = 0;
    for (const auto& [address, bytes] : crowding.holds) {
      holders.push_back(std::make_unique<Holder>(budget, false, address));
      (void)holders.back()->share.Hold(bytes);
      held += bytes;
    }
    std::vector<std::size_t> givenUp;
    for (std::size_t i = 0; i < holders.size(); ++i) {
      if (holders[i]->share.IsGivenUp()) {
        givenUp.push_back(i);
        held -= crowding.holds[i].second;
      }
    }
    EXPECT_EQ(givenUp, crowding.givenUp);
    EXPECT_EQ(budget.GetHeld(), held);
    EXPECT_LE(held, kLimit);
  }
}

}  // namespace
}  // namespace QZ
