// A start that cannot go on says why in words that name the real cause.

#include <gmock/gmock.h>

#include "support/hypervisor_process.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::HasSubstr;

TEST(SettingsErrorCauses, NameTheWrongTypeTheSyntaxErrorAndTheTakenPort) {
  const TempDir folder;
  const struct {
    const char* what;
    std::string settings;
    std::string cause;
  } cases[] = {
      {"a port given as a text", R"({"hypervisorSettingsVersion":2,"network":{"socketPort":"47310"}})",
       "Incorrect key type: socketPort (a number is expected, not a string)"},
      {"a time-out in words",
       settingsOf(provisioningOf({launchedPool("p", "sleep 100", R"("timeoutInSeconds":"sixty")")})),
       "Incorrect key type: timeoutInSeconds (a number is expected, not a string)"},
      {"a section of the wrong type", R"({"hypervisorSettingsVersion":2,"network":5})",
       "Incorrect key type: network (an object is expected, not a number)"},
      {"a stray comma", "{\"hypervisorSettingsVersion\":2,\n  \"network\":{\"socketPort\":0,}\n}",
       "Parse error at line 2, column 29"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    const Outcome refused = runCommand({"start", folder.Write("s.json", test.settings)});
    EXPECT_EQ(refused.exitCode, 15);
    EXPECT_THAT(refused.output, HasSubstr("s.json. " + test.cause));
  }

  HypervisorProcess holder;
  const Outcome taken = runCommand({"start", std::to_string(holder.Port()), "-privateIP", "127.0.0.1"});
  EXPECT_EQ(taken.exitCode, 19);
  EXPECT_THAT(taken.output, HasSubstr("The hypervisor can't listen on these socket ports: [" +
                                      std::to_string(holder.Port()) + "]: Address already in use"));
}

}  // namespace
}  // namespace QZ
