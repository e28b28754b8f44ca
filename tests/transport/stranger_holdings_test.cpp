/*
 * Takes one limit of 1000 bytes, of which an address may hold 1000 / 4 = 250, through claims that
 * grow, shrink, move and end, and checks the total along the way.
 */
#include "transport/stranger_holdings.h"

#include <gmock/gmock.h>

#include <optional>
#include <utility>

namespace QZ {
namespace {

TEST(StrangerHoldings, AnAddressTakesItsShareAndAllTakeTheLimit) {
  StrangerHoldings holdings(1000, 4);
  ASSERT_EQ(holdings.GetShareOfAddress(), 250U);
  std::optional<StrangerHoldings::Claim> a = holdings.Take("a", 200);
  ASSERT_TRUE(a);
  EXPECT_FALSE(holdings.Take("a", 51));
  // What does not fit is not counted.
  EXPECT_FALSE(a->Grow(51));
  EXPECT_EQ(a->GetBytes(), 200U);
  EXPECT_TRUE(a->Grow(50));

  std::optional<StrangerHoldings::Claim> b = holdings.Take("b", 250);
  std::optional<StrangerHoldings::Claim> c = holdings.Take("c", 250);
  ASSERT_TRUE(b && c);
  StrangerHoldings::Claim d = holdings.Open("d");
  EXPECT_TRUE(d.Grow(250));
  EXPECT_EQ(holdings.GetHeld(), 1000U);
  EXPECT_FALSE(holdings.Take("e", 1));
  EXPECT_TRUE(holdings.Take("e", 0));

  d.Shrink(100);
  // This claim is a temporary that ends with the statement, so the total afterwards is 3 * 250 +
  // 150 = 900.
  EXPECT_TRUE(holdings.Take("e", 100));
  EXPECT_EQ(holdings.GetHeld(), 900U);
  StrangerHoldings::Claim moved = std::move(*a);
  // The bytes went with the move, so resetting the moved-from claim must not release them.
  a.reset();
  EXPECT_EQ(holdings.GetHeld(), 900U);
  moved = {};
  b.reset();
  c.reset();
  d.Reset();
  EXPECT_EQ(holdings.GetHeld(), 0U);
  EXPECT_FALSE(d.Grow(1));
}

}  // namespace
}  // namespace QZ
