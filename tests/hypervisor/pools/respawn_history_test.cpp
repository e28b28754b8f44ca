/*
 * Checks the limit on repeated failures, which is kept per command line over a sliding minute.
 */
#include "hypervisor/pools/respawn_history.h"

#include <gtest/gtest.h>

namespace QZ {
namespace {

TEST(RespawnHistory, CountsEachCommandLineApartAndOnlyForAMinute) {
  RespawnHistory history;
  for (const double now : {0, 10, 20, 30}) {
    EXPECT_TRUE(history.AdmitFailure("a", now));
    EXPECT_TRUE(history.AdmitFailure("a -x", now));
  }
  // At 60 the failures at 0, 10, 20 and 30 still count, so a fifth is refused and not recorded. At
  // 60.5 the first has expired, which leaves room for one; at 61 there are four again.
  EXPECT_FALSE(history.AdmitFailure("a", 60));
  EXPECT_TRUE(history.AdmitFailure("a", 60.5));
  EXPECT_FALSE(history.AdmitFailure("a", 61));
}

}  // namespace
}  // namespace QZ
