/*
 * Runs the example programs as processes of their own and judges them by their exit codes and what
 * they print. The demo gets no hypervisor from its test, only the folder of the programs and a
 * place for temporary files. The other tests start a hypervisor and hand its port to the programs
 * in environment variables, so leaving these out is how a test provokes a failure.
 */
#include <gmock/gmock.h>

#include "support/hypervisor_process.h"
#include "support/locations.h"

namespace QZ {
namespace {

using namespace Testing;
using testing::HasSubstr;

TEST(Examples, DemoShowsTheAnswerAndTheWorkerAndLeavesNothing) {
  const TempDir scratch;
  // With `TMPDIR` in the scratch folder, whatever the script leaves behind shows in the listing
  // below, where `-A` includes hidden files.
  ChildProcess demo({sourcePath("scripts/demo"), binPath()}, {{"TMPDIR", scratch.Path()}});
  EXPECT_EQ(demo.Wait(), 0);
  EXPECT_THAT(demo.Output(), HasSubstr("echo_client Hello\nHello\n"));
  EXPECT_THAT(demo.Output(), HasSubstr(R"("pool":"echo")"));
  EXPECT_THAT(demo.Output(), testing::Not(HasSubstr("ERROR")));
  EXPECT_EQ(run({"ls", "-A", scratch.Path()}).output, "");
}

TEST(Examples, ClientSaysWhatFailed) {
  const ReservedPort closed;
  const HypervisorProcess hypervisor({.settings = provisioningOf({launchedPool("echo", "no_such_worker")})});
  // Each case gets one step further than the one before: no port given, a port where nobody
  // listens, and a hypervisor whose pool names a program that doesn't exist.
  const std::pair<Variables, const char*> cases[] = {
      {{}, "set QZ_HYPERVISOR_PORT"},
      {{{"QZ_HYPERVISOR_PORT", closed.Text()}}, "cannot reach the hypervisor"},
      {hypervisor.ClientVariables(), "no worker of the pool"},
  };
  for (const auto& [variables, message] : cases) {
    const Outcome outcome = run({"echo_client"}, variables);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_THAT(outcome.output, HasSubstr(message));
  }
}

TEST(Examples, ANoteOutlivesTheProcessThatWroteIt) {
  const HypervisorProcess hypervisor;
  EXPECT_EQ(run({"store_note", "buy milk"}, hypervisor.ClientVariables()).exitCode, 0);
  // Without an argument the program prints the note. The process that wrote it has ended by now,
  // so the text must come from the hypervisor.
  EXPECT_EQ(run({"store_note"}, hypervisor.ClientVariables()).output, "buy milk\n");
  EXPECT_EQ(run({"store_note"}).exitCode, 1);
}

}  // namespace
}  // namespace QZ
