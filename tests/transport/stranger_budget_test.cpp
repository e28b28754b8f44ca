#include "transport/stranger_budget.h"

#include <gmock/gmock.h>

namespace QZ {
namespace {

constexpr std::size_t kLimit = 100;

/// A connection's share, whose release succeeds unless the connection is busy.
struct Holder {
  explicit Holder(StrangerBudget& budget, bool busy = false) : share(budget) {
    share.OnGivenUp([this, busy] { return released = !busy; }, [this] { woken = true; });
  }
  StrangerBudget::Share share;
  bool released = false;
  bool woken = false;
};

TEST(StrangerBudget, TheLargestShareGoesFirstAndFreesItsBytesAtOnceWhenItCan) {
  StrangerBudget budget(kLimit);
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
  StrangerBudget budget(kLimit);
  Holder other(budget), growing(budget, true);
  ASSERT_TRUE(other.share.Hold(40));
  EXPECT_FALSE(growing.share.Hold(61));
  EXPECT_TRUE(growing.share.IsGivenUp());
  EXPECT_FALSE(growing.woken || other.share.IsGivenUp());
  EXPECT_EQ(budget.GetHeld(), 40u);
}

TEST(StrangerBudget, ABusyConnectionIsWokenToLetGoAndCountsNoMore) {
  StrangerBudget budget(kLimit);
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

}  // namespace
}  // namespace QZ
