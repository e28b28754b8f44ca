#include "log/log_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/child_process.h"

namespace QZ::Testing {
namespace {

QZ_ROLE(PrintLogSettings) {
  GetLogProvider();
  setenv("QZLOG", "URL", 1);  // Too late to count.
  std::printf("%d %d%s", static_cast<int>(GetLogProvider()), static_cast<int>(GetLogLevel()),
              IsLogProviderUnset() ? " unset" : "");
  return 0;
}

TEST(LogSettings, AFreshProcessChoosesProviderAndLevelFromItsEnvironment) {
  const std::pair<Variables, const char*> cases[] = {
      {{}, "0 6 unset"},
      {{{"QZLOG", "disabled"}, {"QZLOG_HOME", "/logs"}}, "0 6"},
      {{{"QZLOG", "LTTNG"}, {"QZLOG_URL", "x"}}, "0 6 unset"},
      {{{"QZLOG_HOME", "/logs"}, {"QZLOG_URL", "x"}, {"QZLOG_LEVEL", "warning"}}, "4 4"},
      {{{"QZLOG_URL", "x"}, {"QZLOG_LEVEL", "TRACE"}}, "3 6"},
      {{{"QZLOG", "Cout"}, {"QZLOG_LEVEL", "DEBUG"}}, "1 14"},
      {{{"QZLOG", " COUT"}, {"QZLOG_HOME", "/logs"}}, "4 6"},
      {{{"QZLOG", "url"}, {"QZLOG_HOME", "/logs"}, {"QZLOG_LEVEL", "error"}}, "3 3"},
      {{{"QZLOG", "embedded"}, {"QZLOG_LEVEL", "critical"}}, "4 2"},
      {{{"QZLOG", "hypervisor"}}, "5 6"},
  };
  for (const auto& [variables, expected] : cases) {
    EXPECT_EQ(run(role("PrintLogSettings"), variables).output, expected) << testing::PrintToString(variables);
  }
}

}  // namespace
}  // namespace QZ::Testing
