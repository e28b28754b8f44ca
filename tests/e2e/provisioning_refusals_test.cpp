// "addProvisioning" and "removeProvisioning" say what they could not do, and fail, rather than claim success.

#include <gmock/gmock.h>

#include "support/hypervisor_process.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::HasSubstr;
using testing::Not;

TEST(ProvisioningRefusals, NameTheirCauseAndChangeNothingWhileHonestRequestsPass) {
  HypervisorProcess hypervisor;
  const auto pool = [](const std::string& name, const std::string& members = {}) {
    return launchedPool(name, "sleep 100", members);
  };
  const struct {
    const char* what;
    Arguments arguments;
    int exitCode;
    std::string output;
  } cases[] = {
      {"a whole settings file",
       {"addProvisioning", "whole.json"},
       1,
       "whole.json: this is a whole settings file"},
      {"a single pool object", {"addProvisioning", "single.json"}, 1, "this is a single pool object"},
      {"a key that no provisioning file has", {"addProvisioning", "typo.json"}, 1, "Unknown key: pool "},
      {"a pool key of the wrong type",
       {"addProvisioning", "sixty.json"},
       2,
       "Incorrect key type: timeoutInSeconds (a number is expected, not a string)"},
      {"an unknown pool",
       {"removeProvisioning", "nosuchpool"},
       2,
       "ERROR: Unknown provisioning pool: nosuchpool"},
      {"an honest addition", {"addProvisioning", "honest.json"}, 0, ""},
      {"a pool key that no pool has", {"addProvisioning", "extra.json"}, 0, "WARNING: Unknown key: colour"},
      {"an honest removal", {"removeProvisioning", "gone"}, 0, ""},
  };
  const TempDir& folder = hypervisor.Folder();
  folder.Write("whole.json", settingsOf(provisioningOf({pool("whole")})));
  folder.Write("single.json", pool("single"));
  folder.Write("typo.json", R"({"pool":[)" + pool("typo") + "]}");
  folder.Write("sixty.json", R"({"pools":[)" + pool("sixty", R"("timeoutInSeconds":"sixty")") + "]}");
  folder.Write("extra.json", R"({"pools":[)" + pool("extra", R"("colour":"red")") + "]}");
  folder.Write("honest.json", R"({"pools":[)" + pool("kept") + "," + pool("gone") + "]}");

  for (const auto& test : cases) {
    SCOPED_TRACE(test.what);
    Arguments arguments = {test.arguments[0], std::to_string(hypervisor.Port())};
    arguments.push_back(test.arguments[1].ends_with(".json") ? folder.Path(test.arguments[1])
                                                             : test.arguments[1]);
    const Outcome outcome = runCommand(arguments);
    EXPECT_EQ(outcome.exitCode, test.exitCode) << outcome.output;
    if (test.output.empty()) {
      EXPECT_THAT(outcome.output, Not(HasSubstr("ERROR")));
    } else {
      EXPECT_THAT(outcome.output, HasSubstr(test.output));
    }
  }
  const std::string settings = hypervisor.Command("settings").output;
  EXPECT_THAT(settings, HasSubstr(R"("kept")"));
  EXPECT_THAT(settings, HasSubstr(R"("extra")"));
  for (const char* refused : {R"("whole")", R"("single")", R"("typo")", R"("sixty")"}) {
    EXPECT_THAT(settings, Not(HasSubstr(refused)));
  }
}

}  // namespace
}  // namespace QZ
