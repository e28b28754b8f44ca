#include "hypervisor/settings/usage_statistics.h"

#include <gtest/gtest.h>

#include <qz/core/json/jostream.h>

namespace QZ {
namespace {

std::string report(UsageStatistics& usage, unsigned flags) {
  JSON::JOStream out;
  usage.WriteReport(out, flags);
  return out.ToString();
}

TEST(UsageStatistics, TotalsStayWhileCurrentCountsStartAfresh) {
  UsageStatistics usage;
  usage.Enable("p*");
  EXPECT_TRUE(usage.IsEnabled("P1"));
  EXPECT_FALSE(usage.IsEnabled("render"));
  usage.Add("p1", "T", "selects", 1);
  usage.Add("p1", "T", "selects", 1);
  usage.Add("p1", "T", "own", 5);
  usage.Add("p1", "T", "own", 5);

  EXPECT_EQ(report(usage, 0), "{}");
  EXPECT_EQ(report(usage, 2),
            R"({"currentUsage":{"T":{"p1":{"#aborted":0,"#timeout":0,"own":5,"selects":2}}}})");
  EXPECT_EQ(report(usage, 2),
            R"({"currentUsage":{"T":{"p1":{"#aborted":0,"#timeout":0,"own":0,"selects":0}}}})");
  usage.Add("p1", "T", "own", 0);
  EXPECT_EQ(report(usage, 2), R"({"currentUsage":{"T":{"p1":{"#aborted":0,"#timeout":0,"selects":0}}}})");
  EXPECT_EQ(report(usage, 1), R"({"cumulativeUsage":{"":{"p*":{"#aborted":0,"#timeout":0,"selects":0},)"
                              R"("p1":{"#aborted":0,"#timeout":0,"own":10,"selects":2}}}})");
}

TEST(UsageStatistics, EndedSessionsAreReportedOnce) {
  UsageStatistics usage;
  for (int i = 0; i < 3; ++i) usage.CountSession("p", "T");
  usage.AddSample("p", "T", 7.5);
  usage.AddSample("p", "T", 3.4);
  EXPECT_EQ(
      report(usage, 12),
      R"({"currentSessions":{"T":{"p":3}},"currentStats":{"T":{"p":{"avg":5,"max":8,"min":3,"sum":11}}}})");
  EXPECT_EQ(
      report(usage, 12),
      R"({"currentSessions":{"T":{"p":1}},"currentStats":{"T":{"p":{"avg":0,"max":0,"min":0,"sum":0}}}})");

  usage.AddSample("p", "T", 1);
  usage.AddSample("p", "T", 1);
  report(usage, 4);
  EXPECT_EQ(report(usage, 4), R"({"currentSessions":{"T":{"p":0}}})");
}

}  // namespace
}  // namespace QZ
