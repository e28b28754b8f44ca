#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include "launching.h"
#include "platform/descriptor.h"
#include "platform/file_system.h"
#include "support/child_process.h"
#include "support/environment.h"
#include "support/locations.h"
#include "support/temp_dir.h"
#include "system/command_line.h"
#include "system/processes.h"

namespace QZ::Testing {
namespace {

using testing::ElementsAre;
using testing::FieldsAre;
using testing::HasSubstr;
using testing::Not;

LaunchResult launchAndWait(LaunchRequest request) {
  request.flags |= LaunchFlag::kWait;
  return ProcessRegistry().Launch(request);
}

std::string outputOf(LaunchRequest request) {
  const TempDir folder;
  request.redirectFile = folder.Path("output");
  EXPECT_EQ(launchAndWait(request).rc, 0) << request.commandLine;
  return folder.Read("output");
}

size_t countEntries(const char* folder) { return Platform::listFolder(folder).size(); }

TEST(Launch, AWaitedLaunchGivesTheExitCode) {
  std::atomic<int> pid{0};
  const LaunchResult result = launchAndWait({.commandLine = R"(sh -c "exit 3")", .pidOut = &pid});
  EXPECT_THAT(result, FieldsAre("", pid.load(), 3, 0));
  EXPECT_GT(pid, 0);
  EXPECT_FALSE(hasProcessEntry(pid));
  EXPECT_EQ(launchAndWait({.commandLine = R"(sh -c "kill -9 $$")"}).rc, 137);
}

TEST(Launch, AProgramThatCannotStartGives127AndLeavesNothing) {
  const TempDir folder;
  const std::string noProgram = folder.Write("garbage", "no program");
  ASSERT_EQ(::chmod(noProgram.c_str(), 0700), 0);
  const size_t descriptors = countEntries("/proc/self/fd");

  for (const std::string& command :
       Arguments{"qz-no-such-program", "/no/such/program", "", "\"\"", folder.Path(),
                 folder.Write("plain", "#!/bin/sh\n"), noProgram}) {
    EXPECT_THAT(ProcessRegistry().Launch({.commandLine = command}), FieldsAre("", 0, 127, testing::Ne(0)))
        << command;
  }
  EXPECT_EQ(countEntries("/proc/self/fd"), descriptors);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(Launch, ARedirectThatCannotBeOpenedStartsNothing) {
  const TempDir folder;
  ASSERT_EQ(::mkfifo(folder.Path("unread").c_str(), 0600), 0);
  for (const std::string& file : {folder.Path("missing/output"), folder.Path("unread")}) {
    EXPECT_THAT(launchAndWait({.commandLine = "true", .redirectFile = file}),
                FieldsAre("can't create the redirect output filename '" + file + "'", 0, 127, 0));
  }
}

TEST(Launch, OutputAndErrorsAreAppendedToTheRedirectFile) {
  const TempDir folder;
  const std::string file = folder.Write("output", "0\n");
  launchAndWait({.commandLine = "echo 1", .redirectFile = file});
  launchAndWait({.commandLine = R"(sh -c "echo 2 >&2")", .redirectFile = file});
  EXPECT_EQ(folder.Read("output"), "0\n1\n2\n");
}

TEST(Launch, SearchesThePathAndThenOurOwnFolder) {
  const TempDir folder;
  const std::string ownName = ownProgram().substr(ownProgram().rfind('/') + 1);
  Arguments ownRole = role("SayHello");
  ownRole[0] = ownName;
  folder.Write("a/" + ownName, "not executable");
  const ScopedEnv path("PATH", folder.Path("a") + ":" + folder.Path());

  EXPECT_EQ(outputOf({.commandLine = joinCommandLine(ownRole)}), "hello\n");
  folder.WriteScript(ownName, "echo from the path");
  EXPECT_EQ(outputOf({.commandLine = joinCommandLine(ownRole)}), "from the path\n");
}

QZ_ROLE(SayHello) { return std::puts("hello") < 0; }

TEST(Launch, TheChildGetsItsArgumentsVariablesAndPriority) {
  EXPECT_EQ(outputOf({.commandLine = R"(printf [%s] "a b" "" c\"d)"}), R"([a b][][c"d])");

  const ScopedEnv replaced("SAMPLE", "old");
  const ScopedEnv kept("Sample", "kept");
  const std::string variables =
      outputOf({.commandLine = "env", .environment = {{"SAMPLE", "new"}, {"ADDED", "a=b"}}});
  EXPECT_THAT(variables, AllOf(HasSubstr("SAMPLE=new\n"), HasSubstr("Sample=kept\n"),
                               HasSubstr("ADDED=a=b\n"), Not(HasSubstr("SAMPLE=old"))));

  const int own = ::nice(0);
  for (const auto& [priority, nice] : {std::pair{0x40u, 19}, {0x4000u, std::max(own, 10)}, {0x20u, own}}) {
    EXPECT_EQ(outputOf({.commandLine = "nice", .priority = priority}), std::to_string(nice) + "\n");
  }
}

TEST(Launch, TheChildInheritsNoStrayDescriptorOrSignalState) {
  const Platform::Descriptor inheritable(::open("/dev/zero", O_RDONLY));
  sigset_t blocked;
  ::sigemptyset(&blocked);
  ::sigaddset(&blocked, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
  const auto handler = std::signal(SIGUSR2, SIG_IGN);

  EXPECT_EQ(outputOf({.commandLine = "ls /proc/self/fd"}), "0\n1\n2\n3\n");  // The last is the listing's own.
  EXPECT_EQ(outputOf({.commandLine = "readlink /proc/self/fd/0"}), "/dev/null\n");
  EXPECT_THAT(outputOf({.commandLine = "cat /proc/self/status"}),
              HasSubstr("SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n"));

  std::signal(SIGUSR2, handler);
  ::pthread_sigmask(SIG_UNBLOCK, &blocked, nullptr);
}

QZ_ROLE(LaunchWithoutStandardDescriptors) {
  for (const int fd : {0, 1}) ::close(fd);
  return launchAndWait({.commandLine = "readlink /proc/self/fd/0", .redirectFile = arguments[0]}).rc;
}

TEST(Launch, WorksInAProcessThatClosedItsStandardDescriptors) {
  const TempDir folder;
  EXPECT_EQ(run(role("LaunchWithoutStandardDescriptors", {folder.Path("output")})).exitCode, 0);
  EXPECT_EQ(folder.Read("output"), "/dev/null\n");
}

TEST(Launch, NoWindowMeansASessionOfItsOwnAndNoneOfOurOutput) {
  Launcher launcher;
  const int attached = launcher.Start({.commandLine = kSleeper});
  const int detached = launcher.Start({.commandLine = kSleeper, .flags = LaunchFlag::kNoWindow});
  EXPECT_EQ(::getsid(attached), ::getsid(0));
  EXPECT_EQ(::getsid(detached), detached);
  const std::string descriptors = "/proc/" + std::to_string(detached) + "/fd/";
  EXPECT_EQ(run({"readlink", descriptors + "1", descriptors + "2"}).output, "/dev/null\n/dev/null\n");
  launcher.registry.ReleaseAll(true);
}

TEST(ProcessRegistry, EachExitPostsOneMessageWithItsCode) {
  Launcher launcher;
  const int killed =
      launcher.Start({.commandLine = kSleeper, .redirectFile = "/dev/null", .flags = LaunchFlag::kRespawn});
  const int terminated = launcher.Start({.commandLine = kSleeper});
  EXPECT_THAT(launcher.registry.GetPids(), ElementsAre(killed, terminated));

  EXPECT_TRUE(killProcess(killed));
  EXPECT_FALSE(isProcessAlive(killed));
  const LaunchedProcess record = launcher.NextEnd();
  EXPECT_THAT(LaunchDescription(record),
              FieldsAre(kSleeper, killed, "/dev/null", LaunchFlag::kRespawn, false));
  EXPECT_EQ(record.exitCode, 99);

  ::kill(terminated, SIGTERM);
  EXPECT_EQ(launcher.NextEnd().exitCode, 143);
  EXPECT_EQ(launcher.Ends().size(), 2u);
  EXPECT_TRUE(launcher.registry.IsEmpty());
}

TEST(ProcessRegistry, OnlyTheIdOfItsOwnEndedProcessTakesARecord) {
  Launcher launcher;
  Launcher other;
  launcher.Start({.commandLine = "true"});
  launcher.Start({.commandLine = kSleeper});
  other.Start({.commandLine = "true"});
  ASSERT_TRUE(waitUntil([&] { return launcher.Ends().size() == 1 && other.Ends().size() == 1; }));
  const uint64_t ended = launcher.Ends()[0];
  const uint64_t running = ended + 1;

  for (const uint64_t id : {uint64_t{0}, running, other.Ends()[0], UINT64_MAX}) {
    EXPECT_FALSE(launcher.registry.TakeEnded(id)) << id;
  }
  EXPECT_EQ(launcher.registry.Count(), 2u);
  EXPECT_TRUE(launcher.registry.TakeEnded(ended));
  EXPECT_FALSE(launcher.registry.TakeEnded(ended));

  other.registry.ReleaseAll(false);
  EXPECT_FALSE(other.registry.TakeEnded(other.Ends()[0]));
  launcher.registry.ReleaseAll(true);
}

TEST(ProcessRegistry, ReleaseAllWithKillEndsAndReapsInSilence) {
  Launcher launcher;
  const int pids[] = {launcher.Start({.commandLine = kSleeper}), launcher.Start({.commandLine = kSleeper})};
  launcher.registry.ReleaseAll(true);
  for (const int pid : pids) EXPECT_FALSE(hasProcessEntry(pid));
  EXPECT_TRUE(launcher.registry.IsEmpty());

  launcher.Start({.commandLine = "true"});
  launcher.NextEnd();
  EXPECT_EQ(launcher.Ends().size(), 1u);
}

TEST(ProcessRegistry, UntrackedAndReleasedChildrenAreReapedButTheProgramsOwnAreNot) {
  ChildProcess foreign({"sh", "-c", "exit 7"});
  std::atomic<bool> posted{false};
  std::vector<int> pids;
  {
    ProcessRegistry registry;
    pids.push_back(registry.Launch({.commandLine = kSleeper}).pid);
    EXPECT_EQ(registry.Count(), 0u);
    pids.push_back(
        registry.Launch({.commandLine = kSleeper, .onEnd = [&](const auto&) { posted = true; }}).pid);
  }
  for (const int pid : pids) {
    ASSERT_TRUE(isProcessAlive(pid));
    ::kill(pid, SIGTERM);
    EXPECT_TRUE(waitUntil([&] { return !hasProcessEntry(pid); }));
  }

  // Exits are handled in order, so this one comes after any message for the others.
  Launcher later;
  later.Start({.commandLine = "true"});
  later.NextEnd();
  EXPECT_FALSE(posted);
  EXPECT_EQ(foreign.Wait(), 7);
}

TEST(ProcessRegistry, OneThreadWatchesTheChildrenOfManyLaunchers) {
  constexpr int kLaunchers = 4;
  constexpr int kEach = 25;
  Launcher launcher;
  launcher.Start({.commandLine = "true"});
  launcher.NextEnd();
  const size_t threads = countEntries("/proc/self/task");
  const size_t descriptors = countEntries("/proc/self/fd");

  std::vector<std::jthread> launchers;
  for (int i = 0; i < kLaunchers; ++i) {
    launchers.emplace_back([&] {
      for (int j = 0; j < kEach; ++j) launcher.Start({.commandLine = j % 2 ? "true" : kSleeper});
    });
  }
  launchers.clear();
  EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/task") <= threads; }));

  for (const int pid : launcher.registry.GetPids()) killProcess(pid);
  std::set<int> ended;
  for (int i = 0; i < kLaunchers * kEach; ++i) ended.insert(launcher.NextEnd().pid);
  EXPECT_EQ(ended.size(), size_t{kLaunchers * kEach});
  EXPECT_TRUE(waitUntil([&] { return countEntries("/proc/self/fd") <= descriptors; }));
}

TEST(ProcessRegistry, TracesWaitedAndRegisteredLaunches) {
  struct Trace : LaunchTrace {
    void End(int32_t rc) override { ends.push_back(rc); }
    std::vector<int32_t> ends;
  };
  const auto trace = std::make_shared<Trace>();
  Arguments started;
  const LaunchTracer tracer = [&](const LaunchDescription& launch) {
    started.push_back(launch.commandLine);
    return trace;
  };

  Launcher launcher;
  launchAndWait({.commandLine = "false", .tracer = tracer});
  launchAndWait({.commandLine = "qz-no-such-program", .tracer = tracer});
  launcher.Start({.commandLine = "true", .tracer = tracer});
  EXPECT_EQ(launcher.NextEnd().trace, trace);
  launcher.Start({.commandLine = kSleeper, .tracer = tracer});
  launcher.registry.ReleaseAll(true);

  EXPECT_THAT(started, ElementsAre("false", "true", kSleeper));
  EXPECT_THAT(trace->ends, ElementsAre(1, 99));
}

}  // namespace
}  // namespace QZ::Testing
