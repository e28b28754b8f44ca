// A hypervisor driven through the public classes, as a user's program does it.

#include <gmock/gmock.h>

#include <qz/hypervisor/hypervisor.h>
#include <qz/node/auto_scaling.h>
#include <qz/node/execute_auto_scaling_options.h>

#include "support/hypervisor_process.h"
#include "support/named_node.h"
#include "support/recording_node.h"

// Plays a program that uses the global hypervisor, and tells the result by its exit code: 0 when
// all is well, 3 when there is no hypervisor and the outputs were cleared, 4 when they were not,
// and 5 when a later step went wrong. The port starts at -1, so a 0 after a failure proves that
// the call wrote it.
QZ_ROLE(GlobalHypervisorUser) {
  QZ::Context* context = nullptr;
  QZ::Hypervisor* hypervisor = nullptr;
  int port = -1;
  int again = -1;
  if (QZ::failed(QZ::GlobalHypervisor::GetGlobalHypervisor(context, hypervisor, port))) {
    return !context && !hypervisor && port == 0 ? 3 : 4;
  }
  // A second call must give the hypervisor that already runs, which shows in the same port.
  // `again` starts at -1, so a call that leaves it alone is noticed too.
  QZ::GlobalHypervisor::GetGlobalHypervisor(context, hypervisor, again);
  QZ::NodesLauncher launcher(*context);
  return again == port && QZ::Testing::NamedNode::Launch(launcher, "user").GetNbHypervisors() == 1 ? 0 : 5;
}

namespace QZ {
namespace {

using namespace Testing;

/// These pools skip the load check, as all of the first settings version do.
HypervisorSettings withEchoPool(StringView name) {
  return HypervisorSettings().SetOnlyLocalConnection().AddAutoScaling(
      name, ExecuteAutoScalingOptions::Create("echo_worker <QZ_OPTIONS>"),
      AutoScalingCriterion::ByConnection(1, 60));
}

// The launcher is given a node made with `new`, and callers use the reference only while that
// launcher exists. A failure throws, because the ASSERT macros work only in functions that return
// void.
RecordingNode& launchClient(NodesLauncher& launcher) {
  auto& client = *new RecordingNode("client");
  if (!launcher.Launch(client)) throw std::runtime_error("The client did not start");
  return client;
}

/// Sends a text and a binary to a worker of the pool, and expects both back.
void expectEchoes(RecordingNode& client, StringView poolName, const Criterion& criterion = {}) {
  NodePool pool;
  NodeId worker;
  // A failed ASSERT leaves only this function, and the calling test goes on.
  ASSERT_EQ(client.Connect(poolName, pool), kOk);
  ASSERT_EQ(pool.Select(worker, criterion), kOk);
  EXPECT_EQ(client.SendTextAndWait(worker, "text"), kOk);
  EXPECT_EQ(client.SendBinaryAndWait(worker, Binary::Copy("bytes", 5)), kOk);
  // The lists must match exactly, so an echo that comes twice fails as much as one that is
  // missing.
  EXPECT_THAT(client.Texts(), testing::ElementsAre("text"));
  EXPECT_THAT(client.events.Lines("OnBinary "), testing::ElementsAre("bytes"));
  worker.Close();
}

TEST(Facade, LaunchesAWorkerForANodeOfItsOwnProcess) {
  const Context context(0);
  // The journal is set up before the hypervisor exists, so that errors from its start are recorded
  // as well.
  const Journal errors = recordErrors(context);
  Hypervisor hypervisor(context, withEchoPool("echo"));
  int port = 0;
  int again = 0;
  ASSERT_EQ(hypervisor.Start(port), kOk);
  // Starting twice changes nothing, but the call still fills in the port.
  EXPECT_EQ(hypervisor.Start(again), kNothingDone);
  EXPECT_EQ(again, port);
  EXPECT_EQ(run({"echo_client", "ping"}, {{"QZ_HYPERVISOR_PORT", std::to_string(port)}}).output, "ping\n");
  {
    // The block ends the client's launcher before the final stop. Until then the client counts as
    // a node, so a stop that wants no nodes does nothing.
    NodesLauncher launcher(context);
    RecordingNode& client = launchClient(launcher);
    expectEchoes(client, "echo", Criterion::Identifier("an id"));
    EXPECT_THAT(errors.Lines(), testing::IsEmpty());
    EXPECT_EQ(hypervisor.Stop(StopOptions(StopOptions::kOnlyIfNoNodes)), kNothingDone);
  }
  EXPECT_EQ(hypervisor.Stop(StopOptions(StopOptions::kWaitProcesses)), kOk);
  // A stopped hypervisor can't be used again, neither to start nor to execute.
  EXPECT_EQ(hypervisor.Start(), kFail);
  EXPECT_EQ(hypervisor.Execute("true"), kFail);
}

TEST(Facade, ExecutesWithTheCallersOptions) {
  const TempDir folder;
  Hypervisor hypervisor(Context(0), HypervisorSettings().SetOnlyLocalConnection());
  int port = 0;
  ASSERT_EQ(hypervisor.Start(port), kOk);

  int exitCode = -1;
  // The options keep hold of `exitCode` itself: both calls below write to it, so it has to live as
  // long as they are in use.
  const ExecuteOptions options(folder.Path("out"), exitCode,
                               {{ZRTUnicodeString("WORD"), ZRTUnicodeString("hi")}});
  // The variables are expanded by `sh`. `WORD` comes from the options and the port from the
  // hypervisor, so the file reads "hi", the port and a line break.
  EXPECT_EQ(hypervisor.ExecuteAndWait(R"(sh -c "echo $WORD $QZ_HYPERVISOR_PORT; exit 3")", options), kOk);
  EXPECT_EQ(exitCode, 3);
  EXPECT_EQ(folder.Read("out"), "hi " + std::to_string(port) + "\n");
  EXPECT_EQ(hypervisor.Execute("no_such_program", options), kFail);
  // This is the code that shells give for a command that isn't found. It replaces the 3 of the run
  // before.
  EXPECT_EQ(exitCode, 127);
}

TEST(Facade, ProvisionsAndStopsAHypervisorOfAnotherProcess) {
  HypervisorProcess hypervisor({.settings = provisioningOf({}, "linearDistribution")});
  const int port = hypervisor.Port();
  {
    NodesLauncher launcher{Context(port)};
    RecordingNode& client = launchClient(launcher);
    // The static calls reach the hypervisor by its port and return a number instead of a result
    // code, with 0 for success.
    EXPECT_EQ(Hypervisor::AddProvisioning(port, withEchoPool("late")), 0);
    expectEchoes(client, "late");
    EXPECT_EQ(Hypervisor::RemoveProvisioning(port, ""), 1);
    EXPECT_EQ(Hypervisor::RemoveProvisioning(port, "late"), 0);
    // There is no polling here: once the removal has returned, the client must already see that
    // the pool is gone.
    EXPECT_FALSE(client.IsPoolSelectable("late"));
    // The client is still connected, so the stop is refused with 2. That the next stop returns 0
    // shows that the hypervisor kept running.
    EXPECT_EQ(Hypervisor::Stop(port, StopOptions(StopOptions::kOnlyIfNoNodes | StopOptions::kWaitProcesses)),
              2);
  }
  EXPECT_EQ(Hypervisor::Stop(port, StopOptions(StopOptions::kWaitProcesses)), 0);
  EXPECT_EQ(hypervisor.Process().Wait(), 0);
}

TEST(Facade, GlobalHypervisorRunsUntilTheProcessExits) {
  const TempDir folder;
  // Each call is a new process, because the global hypervisor lasts as long as its process and
  // finds its settings through the environment.
  const auto exitCodeWith = [](const std::string& settings) {
    return run(role("GlobalHypervisorUser"), {{"QZ_HYPERVISOR_SETTINGS", settings}}).exitCode;
  };
  EXPECT_EQ(exitCodeWith(folder.Write("s.json", settingsOf())), 0);
  // A settings file that doesn't exist must end in the role's code for a failure with cleared
  // outputs.
  EXPECT_EQ(exitCodeWith(folder.Path("missing.json")), 3);
}

}  // namespace
}  // namespace QZ
