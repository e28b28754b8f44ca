/*
 * Checks that processes launched in a box end when they pass its memory limit or when the box
 * goes, and that their neighbours live on. A test makes a top box, hangs pool boxes beneath it,
 * hands the launcher a plain pointer to one and reads the ends from NextEnd. Exit code 99 marks an
 * end that the box caused, and killedAtMemoryLimit names the limit in bytes. The parameterised
 * tests run with control groups and without, and skip the variant that the machine does not allow.
 * The last two need control groups and run a role in a process of its own.
 */
#include "system/boxing.h"

#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>
#include <sstream>

#include <qz/system/cpu.h>

#include "launching.h"
#include "platform/control_group.h"
#include "platform/file_system.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "system/command_line.h"
#include "system/leftovers.h"
#include "system/processes.h"

namespace QZ::Testing {
namespace {

using testing::FieldsAre;
using testing::StartsWith;

/// Fills that much memory and then runs until it is killed.
std::string hog(int megabytes) {
  // dd fills one buffer of the block size, so it holds that many MiB, and the huge count keeps it
  // running.
  return "dd if=/dev/zero of=/dev/null bs=" + std::to_string(megabytes) + "M count=1000000";
}

// A real attempt, made with the rights of the effective user at that moment; SetUp therefore asks
// only after it has switched users.
bool mayMakeControlGroups() { return !Platform::ControlGroup("probe", nullptr).LimitMemory(0); }

// Cuts at the last slash: "/a/b/entry" gives "/a/b", the folder of the group.
std::string folderOf(const std::string& entrance) { return entrance.substr(0, entrance.rfind('/')); }

// The limit is in MiB, and 0 sets none. The box is the parent that the pool boxes share.
std::shared_ptr<Boxing> makeTopBox(uint64_t memoryLimit) {
  auto box = std::make_shared<Boxing>(Boxing::kInternals, nullptr, 0, 0, Boxing::kMemoryFlag);
  box->SetInternalLimits(memoryLimit, 0, 0);
  std::string error;
  EXPECT_EQ(box->ApplyController(Boxing::kMemoryController, error), kOk);
  EXPECT_EQ(error, "");
  return box;
}

std::shared_ptr<Boxing> makePoolBox(const std::string& name, std::shared_ptr<Boxing> parent,
                                    uint64_t jobLimit, uint64_t processLimit) {
  auto box = std::make_shared<Boxing>(name, std::move(parent), jobLimit, processLimit, Boxing::kMemoryFlag);
  // Starts out filled, so that the check below also fails when a success leaves the text
  // untouched.
  std::string error = "stale";
  box->CreateUserMemoryJob(error);
  EXPECT_EQ(error, "");
  return box;
}

TEST(Boxing, NormalisesItsLimits) {
  Boxing pool("pool", nullptr, UINT64_MAX, 5, 0);
  pool.SetInternalLimits(100, 50, 50);
  // The process limit of 5 is raised to 10, the huge job limit becomes 0, and the internal limits
  // do not count for a box of this name.
  EXPECT_THAT(pool.GetLimits(), FieldsAre(0, 10, 0, 0, 0));

  Boxing top(Boxing::kInternals, nullptr, 0, 0, 0);
  top.SetInternalLimits(1, 0, 50);
  // Here the internal limits do count: a memory limit of 1 is raised to 10, while a CPU share of
  // 50 beside a 0 is dropped.
  EXPECT_THAT(top.GetLimits(), FieldsAre(0, 0, 10, 0, 0));
  top.SetInternalLimits(0, 100, 0);
  // A full 100 is cut to 95, which leaves 5 for the other share.
  EXPECT_THAT(top.GetLimits(), FieldsAre(0, 0, 0, 95, 5));
}

/// The parameter tells whether control groups are used. To do without, root acts as another user, who is
/// given the test's folder: the temporary folder may be one that only root can write to.
class BoxedProcesses : public testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    constexpr uid_t kNobody = 65534;
    if (!GetParam() && ::getuid() == 0) {
      // Must come before the switch, as only root may give a folder away. The group id of -1
      // leaves the group as it is.
      ASSERT_EQ(::chown(folder_.Path().c_str(), kNobody, static_cast<gid_t>(-1)), 0);
      // Only the effective user changes; the real one stays root, which lets TearDown switch back.
      if (::seteuid(kNobody) != 0) GTEST_SKIP() << "cannot give up root";
    }
    if (mayMakeControlGroups() != GetParam()) {
      GTEST_SKIP() << (GetParam() ? "needs the right to make control groups"
                                  : "cannot give up control groups");
    }
  }

  void TearDown() override {
    // Runs after a skip in SetUp too. Changing the effective user also resets the process's
    // dumpable flag, so it is set again below.
    if (::getuid() == 0) {
      ASSERT_EQ(::seteuid(0), 0);
    }
    ::prctl(PR_SET_DUMPABLE, 1);
  }

  // Declared before the launcher and so destroyed after it; by then TearDown has restored root's
  // rights for the removal.
  const TempDir folder_;
  Launcher launcher_;
};

INSTANTIATE_TEST_SUITE_P(, BoxedProcesses, testing::Bool(),
                         [](const auto& info) { return info.param ? "WithControlGroups" : "BySampling"; });

TEST_P(BoxedProcesses, AProcessPastItsLimitEndsWith99AndTheOthersLive) {
  // The name with dots and slashes must still make a usable box. Only the process limit of 10 MiB
  // is set, and the second process wants 40.
  const auto box = makePoolBox("../odd/name", makeTopBox(0), 0, 10);
  const int modest = launcher_.Start({.commandLine = kSleeper, .box = box.get()});
  const int greedy = launcher_.Start({.commandLine = hog(40), .box = box.get()});

  const LaunchedProcess ended = launcher_.NextEnd();
  EXPECT_EQ(ended.pid, greedy);
  EXPECT_EQ(ended.exitCode, 99);
  EXPECT_EQ(ended.killedAtMemoryLimit, uint64_t{10} << 20);
  EXPECT_TRUE(isProcessAlive(modest));
}

TEST_P(BoxedProcesses, TheLargestGoesWhenMembersExceedTheirLimitTogether) {
  // Each process alone stays below 64 MiB, but 20 + 55 = 75 does not, so only the sum can trigger
  // the kill.
  const auto box = makePoolBox("pool", makeTopBox(0), 64, 0);
  const int smaller = launcher_.Start({.commandLine = hog(20), .box = box.get()});
  const int larger = launcher_.Start({.commandLine = hog(55), .box = box.get()});

  const LaunchedProcess ended = launcher_.NextEnd();
  EXPECT_EQ(ended.pid, larger);
  EXPECT_EQ(ended.exitCode, 99);
  EXPECT_EQ(ended.killedAtMemoryLimit, uint64_t{64} << 20);

  // A kill from outside is not put down to the limit.
  ::kill(smaller, SIGKILL);
  const LaunchedProcess killed = launcher_.NextEnd();
  // 128 plus 9, the number of SIGKILL.
  EXPECT_EQ(killed.exitCode, 137);
  EXPECT_EQ(killed.killedAtMemoryLimit, std::nullopt);
}

TEST_P(BoxedProcesses, TheParentsLimitHoldsInEveryPool) {
  const auto top = makeTopBox(20);
  // One pool allows far more than the parent's 20 MiB and the other sets no limit; in both, the
  // parent's limit must be the one that is reported.
  for (const auto& box : {makePoolBox("pool", top, 500, 500), makePoolBox(Boxing::kUsers, top, 0, 0)}) {
    launcher_.Start({.commandLine = hog(40), .box = box.get()});
    const LaunchedProcess ended = launcher_.NextEnd();
    EXPECT_EQ(ended.exitCode, 99) << box->GetName();
    EXPECT_EQ(ended.killedAtMemoryLimit, uint64_t{20} << 20) << box->GetName();
  }
}

TEST_P(BoxedProcesses, DestroyingABoxEndsItsMembersAndTheirChildren) {
  auto top = makeTopBox(0);
  auto pool = makePoolBox("pool", top, 500, 0);
  auto users = makePoolBox(Boxing::kUsers, top, 0, 0);
  const int user = launcher_.Start({.commandLine = kSleeper, .box = users.get()});
  // The shell prints the pid of its background child and then becomes the second sleep itself, so
  // `member` is the parent and the file names the child.
  const int member = launcher_.Start({.commandLine = R"(sh -c "sleep 100 & echo $!; exec sleep 100")",
                                      .redirectFile = folder_.Path("pid"),
                                      .box = pool.get()});
  // The newline shows that the whole pid has been written.
  ASSERT_TRUE(waitUntil([&] { return folder_.Read("pid").ends_with('\n'); }));
  // Copied now, because the boxes are gone when the folders are checked.
  const std::vector<std::string> entrances[] = {pool->GetEntrances(), top->GetEntrances()};
  EXPECT_EQ(entrances[0].empty(), !GetParam());

  pool.reset();
  users.reset();
  EXPECT_FALSE(isProcessAlive(member));
  EXPECT_FALSE(isProcessAlive(std::stoi(folder_.Read("pid"))));
  EXPECT_EQ(launcher_.NextEnd().exitCode, 99);
  // Releasing the users' box does not end its member; that happens only when the top box goes.
  EXPECT_TRUE(isProcessAlive(user));

  top.reset();
  EXPECT_FALSE(isProcessAlive(user));
  for (const auto& ofBox : entrances) {
    for (const std::string& entrance : ofBox) EXPECT_FALSE(dirExist(folderOf(entrance).c_str()));
  }
}

TEST_P(BoxedProcesses, ACpuCapNeedsAControlGroupAndItsBoxEndsCleanly) {
  auto box = std::make_unique<Boxing>(Boxing::kInternals, nullptr, 0, 0, Boxing::kCpuFlag);
  box->SetInternalLimits(0, 5, 0);
  // Compared at the end, to show that launching into the box has not moved the test's own process.
  const std::string ownGroups = contentsOf("/proc/self/cgroup");
  std::string error;
  const ResultCode result = box->ApplyController(Boxing::kCpuController, error);
  const int member = launcher_.Start({.commandLine = kSleeper, .box = box.get()});

  if (GetParam()) {
    ASSERT_EQ(result, kOk) << error;
    const std::string entrance = box->GetEntrances().at(0);
    EXPECT_EQ(contentsOf(entrance), std::to_string(member) + "\n");
    // The two files belong to the two versions of control groups. A missing one reads as empty, so
    // the joined text begins with the quota of whichever exists.
    const std::string quota =
        contentsOf(folderOf(entrance) + "/cpu.cfs_quota_us") + contentsOf(folderOf(entrance) + "/../cpu.max");
    // The cap of 5 gives 5,000 for each core, for example 40,000 on 8 cores.
    EXPECT_EQ(std::stoul(quota), 5'000 * Cpu::GetNbCores());
  } else {
    // Without control groups the cap is refused, yet the process still belongs to the box and must
    // end with it.
    EXPECT_EQ(result, kFail);
    EXPECT_THAT(error, StartsWith(" Process cpu boxing error: "));
  }
  EXPECT_EQ(contentsOf("/proc/self/cgroup"), ownGroups);
  box.reset();
  EXPECT_FALSE(isProcessAlive(member));
}

/// Takes one more MiB at a time, as fast as it can, and says each time how many it holds; then waits.
QZ_ROLE(Grow) {
  constexpr size_t kMebibyte = 1 << 20;
  std::vector<std::unique_ptr<char[]>> held;
  for (int mebibytes = 1; mebibytes <= std::stoi(arguments.at(0)); ++mebibytes) {
    held.push_back(std::make_unique_for_overwrite<char[]>(kMebibyte));
    // Writing to the block makes the kernel back it with real memory; the allocation alone would
    // not count against the limit.
    std::memset(held.back().get(), 1, kMebibyte);
    std::printf("%d\n", mebibytes);
    // A killed process loses what is still buffered, so each number is flushed at once.
    std::fflush(stdout);
  }
  ::pause();
  return 0;
}

TEST(Boxing, TheKernelHoldsEachProcessToItsLimitAndItsGroupGoesWithIt) {
  if (!mayMakeControlGroups()) GTEST_SKIP() << "needs the right to make control groups";
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  constexpr int kLimit = 300;  // The sanitizers' own memory counts against the group as well.
#else
  constexpr int kLimit = 30;
#endif
  const TempDir folder;
  Launcher launcher;
  const auto box = makePoolBox("pool", makeTopBox(0), 0, kLimit);
  const std::string poolGroup = folderOf(box->GetEntrances().at(0));
  const auto groupsBeneath = [&] {
    std::vector<std::string> groups;
    // Lists the subfolders of the pool's group except "members"; what remains are groups made for
    // single processes.
    for (const std::string& entry : Platform::listFolder(poolGroup)) {
      if (dirExist((poolGroup + "/" + entry).c_str()) && entry != "members") groups.push_back(entry);
    }
    return groups;
  };

  // Asks for ten times the limit, so it cannot finish growing within it.
  const int greedy =
      launcher.Start({.commandLine = joinCommandLine(role("Grow", {std::to_string(10 * kLimit)})),
                      .redirectFile = folder.Path("held"),
                      .box = box.get()});
  const LaunchedProcess ended = launcher.NextEnd();
  EXPECT_EQ(ended.pid, greedy);
  EXPECT_EQ(ended.exitCode, 99);
  std::istringstream held(folder.Read("held"));
  int most = 0;
  for (int mebibytes = 0; held >> mebibytes;) most = mebibytes;
  EXPECT_GT(most, 0);
  // Stays below the limit because the process's other memory counts too. An overshoot would mean
  // that the limit was noticed only afterwards.
  EXPECT_LT(most, kLimit);
  EXPECT_TRUE(waitUntil([&] { return groupsBeneath().empty(); }));
}

QZ_ROLE(HoldABox) {
  const auto box = makePoolBox("pool", makeTopBox(0), 100, 0);
  std::puts(box->GetEntrances().at(0).c_str());
  // Waiting for input keeps the box, and with it the groups, in existence.
  return std::getchar();
}

TEST(Boxing, TheSweepRemovesTheGroupsOfDeadProcessesOnly) {
  if (!mayMakeControlGroups()) GTEST_SKIP() << "needs the right to make control groups";
  ChildProcess owner(role("HoldABox"));
  const std::string entrance = owner.ReadLine().value();
  // Cuts at the first slash after "_internals_": "/a/_internals_7/pool/entry" gives
  // "/a/_internals_7".
  const std::string topGroup = entrance.substr(0, entrance.find('/', entrance.find("_internals_")));

  // The owner still runs, so this sweep must leave its group alone.
  sweepLeftovers();
  EXPECT_TRUE(fileExist(entrance.c_str()));
  owner.Signal();
  owner.Wait();
  // Sweeps again at each check, so the group need not vanish in the first pass.
  EXPECT_TRUE(waitUntil([&] {
    sweepLeftovers();
    return !dirExist(topGroup.c_str());
  }));
}

}  // namespace
}  // namespace QZ::Testing
