#include <gmock/gmock.h>
#include <unistd.h>

#include <qz/core/environment.h>
#include <qz/system/process_sync.h>

#include "platform/file_system.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/temp_dir.h"
#include "system/command_line.h"
#include "system/processes.h"

namespace QZ::Testing {
namespace {

using testing::FieldsAre;
using testing::Gt;
using testing::IsEmpty;
using Signal = ProcessSync::Signal;

constexpr int kPatienceMs = std::chrono::milliseconds(kPatience).count();

std::unique_ptr<ProcessSync> makeSync(const std::string& variant) {
  if (variant == "File") return std::make_unique<ProcessFSSync>();
  return std::make_unique<ProcessShmSync>();
}

/// Signals each value that follows the variant.
QZ_ROLE(Signaller) {
  const auto signaler = makeSync(arguments[0])->CreateSignaler();
  for (size_t i = 1; i < arguments.size(); ++i)
    signaler->SendSignal({0, static_cast<uint32_t>(std::stoul(arguments[i]))});
  return 0;
}

class StartUpSync : public testing::TestWithParam<std::string> {
 protected:
  ProcessSync::Result Launch(const Arguments& command, bool detached, int timeoutMs) {
    return sync_->LaunchAndWait(joinCommandLine(command), "", true, detached, timeoutMs);
  }

  /// Also waits for the child's end.
  Signal SignalOf(const Arguments& command, int timeoutMs) {
    const ProcessSync::Result result = Launch(command, true, timeoutMs);
    EXPECT_EQ(result.rc, 0);
    EXPECT_TRUE(waitUntil([&] { return !isProcessAlive(result.pid); }));
    return result.signal;
  }

  TempDir folder_;
  ScopedEnv temporaryFolder_{"TMPDIR", folder_.Path()};
  std::unique_ptr<ProcessSync> sync_ = makeSync(GetParam());
};

INSTANTIATE_TEST_SUITE_P(, StartUpSync, testing::Values("File", "SharedMemory"),
                         [](const auto& info) { return info.param; });

TEST_P(StartUpSync, TheChildsFirstSignalArrives) {
  EXPECT_EQ(SignalOf(role("Signaller", {GetParam(), "4000", "5000"}), -1), (Signal{0, 4000}));
  EXPECT_EQ(SignalOf(role("Signaller", {GetParam()}), kPatienceMs), (Signal{1, 0}));
  EXPECT_THAT(Platform::listFolder(folder_.Path()), IsEmpty());
}

TEST_P(StartUpSync, ASilentChildTimesOutAndRunsOn) {
  const ProcessSync::Result result = Launch({"sleep", "100"}, true, 25);
  EXPECT_THAT(result, FieldsAre(0, Gt(0), "", Signal{99, 0}));
  EXPECT_EQ(::getsid(result.pid), result.pid);
  EXPECT_TRUE(killProcess(result.pid));
}

TEST_P(StartUpSync, NoSignalIsAwaitedFromAWaitedOrMissingProgram) {
  EXPECT_THAT(Launch({"sh", "-c", "exit 3"}, false, -1), FieldsAre(3, Gt(0), "", Signal{0, 0}));
  EXPECT_THAT(Launch({"qz-no-such-program"}, true, -1), FieldsAre(127, 0, "", Signal{99, 0}));
}

TEST_P(StartUpSync, WithoutASeedTheSignalerIsInert) {
  EXPECT_THAT(run(role("Signaller", {GetParam(), "1"})), FieldsAre(0, ""));
  EXPECT_THAT(Platform::listFolder(folder_.Path()), IsEmpty());
}

template <class Sync>
struct Pollable : Sync {
  using Sync::PollSignal;
};

TEST(ProcessShmSync, ASeedWithTrailingTextIsNoSeed) {
  Pollable<ProcessShmSync> sync;
  std::string seed;
  ASSERT_TRUE(sync.PrepareLaunch(seed));
  run(role("Signaller", {"SharedMemory", "1"}), {{"QZRUN_DETACH_SEED", seed + "ab"}});
  EXPECT_EQ(sync.PollSignal(), std::nullopt);
  run(role("Signaller", {"SharedMemory", "2", "3"}), {{"QZRUN_DETACH_SEED", seed}});
  EXPECT_EQ(sync.PollSignal(), (Signal{0, 2}));
}

TEST(ProcessFSSync, AnIncompleteFileIsNoSignal) {
  const TempDir folder;
  const ScopedEnv temporaryFolder("TMPDIR", folder.Path());
  Pollable<ProcessFSSync> sync;
  std::string seed;
  ASSERT_TRUE(sync.PrepareLaunch(seed));

  folder.Write("QZFSSync_" + seed, std::string(7, '\0'));
  EXPECT_EQ(sync.PollSignal(), std::nullopt);
  EXPECT_THAT(Platform::listFolder(folder.Path()), IsEmpty());

  // A write that fails is never published.
  ASSERT_EQ(::symlink("/dev/full", folder.Path("QZFSSync_" + seed + ".tmp").c_str()), 0);
  EXPECT_EQ(run(role("Signaller", {"File", "1"}), {{"QZRUN_DETACH_SEED", seed}}).exitCode, 0);
  EXPECT_THAT(Platform::listFolder(folder.Path()), IsEmpty());

  folder.Write("QZFSSync_" + seed, std::string("\x02\0\0\0\x01\x01\0\0", 8));
  EXPECT_EQ(sync.PollSignal(), (Signal{2, 257}));
}

}  // namespace
}  // namespace QZ::Testing
