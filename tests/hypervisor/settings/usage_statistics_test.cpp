#include "hypervisor/settings/usage_statistics.h"

#include <fmt/format.h>
#include <gmock/gmock.h>

#include <array>

#include <qz/core/json/jostream.h>

#include "transport/stranger_bounds.h"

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

TEST(UsageStatistics, OnlyPatternsEnablePools) {
  UsageStatistics usage;
  usage.Enable("a?c");
  ASSERT_TRUE(usage.IsEnabled("a*c"));
  usage.Add("a*c", "", "own", 1);
  EXPECT_FALSE(usage.IsEnabled("abbc"));
}

TEST(UsageStatistics, KeepsNoLongNameNorTooManyAndSaysSoOncePerLimit) {
  constexpr std::size_t kLongest = StrangerBounds::kUsageNameBytes;
  UsageStatistics usage;
  std::vector<std::string> reports;
  usage.OnLimitReached([&](const std::string& text) { reports.push_back(text); });
  usage.Enable("*");
  const std::string longest(kLongest, 'n');
  const std::string tooLong = longest + "n";
  usage.Add(longest, longest, longest, 1);
  using Names = std::array<std::string, 3>;
  for (const auto& [pool, tenant, counter] :
       {Names{tooLong, "T", "c"}, Names{"p", tooLong, "c"}, Names{"p", "T", tooLong}}) {
    usage.Add(pool, tenant, counter, 1);
    usage.CountSession(pool, tenant);
    usage.AddSample(pool, tenant, 1.0);
  }
  EXPECT_EQ(report(usage, 13).find(tooLong), std::string::npos);
  EXPECT_NE(report(usage, 1).find(longest), std::string::npos);

  // Two names for each new counter of a pool that the tenant has used.
  std::size_t counters = 0;
  while (reports.size() < 2 && counters <= StrangerBounds::kUsageNames)
    usage.Add("q", "", std::to_string(counters++), 1);
  const std::string full = report(usage, 1);
  EXPECT_EQ(full.find(fmt::format(R"("{}":)", counters - 1)), std::string::npos);
  EXPECT_NE(full.find(fmt::format(R"("{}":)", counters - 2)), std::string::npos);
  usage.Add("q", "", "0", 1);
  EXPECT_NE(report(usage, 1).find(R"("0":2)"), std::string::npos) << "known names still count";

  // A report forgets the tenant's counters that stayed at 0, which makes room.
  report(usage, 2);
  report(usage, 2);
  usage.Add("q", "", "new", 1);
  EXPECT_NE(report(usage, 1).find(R"("new":1)"), std::string::npos);
  for (std::size_t more = 0; more < counters; ++more) usage.Add("r", "", std::to_string(more), 1);
  EXPECT_THAT(reports, testing::ElementsAre(testing::HasSubstr("longer than 128 bytes"),
                                            testing::HasSubstr("count nothing under a new one")));
}

}  // namespace
}  // namespace QZ
