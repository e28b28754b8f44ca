#include "system/system_information.h"

#include <arpa/inet.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <qz/system/cpu.h>

#include "launching.h"
#include "platform/descriptor.h"
#include "platform/machine.h"
#include "support/child_process.h"
#include "support/temp_dir.h"
#include "system/network_information.h"
#include "system/processes.h"
#include "system/processor_load.h"

namespace QZ::Testing {
namespace {

using namespace testing;

uint64_t kilobytesIn(const std::string& file, const std::string& key) {
  const std::string text = contentsOf(file);
  return std::stoull(text.substr(text.find(key) + key.size()));
}

TEST(SystemInformation, MemoryAndStorageAgreeWithTheKernel) {
  uint64_t available = 0;
  uint64_t total = 0;
  unsigned availableInMB = 0;
  unsigned totalInMB = 0;
  // Other programs move the figures between two looks.
  EXPECT_TRUE(waitUntil([&] {
    return getPhysicalMemory(available, total) && getPhysicalMemoryInMB(availableInMB, totalInMB) &&
           available >> 26 == kilobytesIn("/proc/meminfo", "MemAvailable:") >> 16 &&
           available >> 26 == availableInMB >> 6;
  }));
  EXPECT_EQ(total, kilobytesIn("/proc/meminfo", "MemTotal:") * 1024);
  EXPECT_EQ(totalInMB, total >> 20);

  ASSERT_TRUE(getStorageSpace("/dev/shm", available, total));
  EXPECT_THAT(run({"df", "-B1", "--output=size", "/dev/shm"}).output, EndsWith(std::to_string(total) + "\n"));
  EXPECT_LE(available, total);
  EXPECT_FALSE(getStorageSpace("/no/such/folder", available, total));
  EXPECT_EQ(total, 0u);
}

TEST(SystemInformation, DiskTrafficIsWhatPassedSinceTheLastCall) {
  const auto bytesRead = [] { return kilobytesIn("/proc/vmstat", "pgpgin") * 1024; };
  uint32_t read = 0;
  uint32_t written = 0;
  const uint64_t before = bytesRead();
  ASSERT_TRUE(getFileIOBytes(read, written));
  ASSERT_TRUE(getFileIOBytes(read, written));
  EXPECT_LE(read, bytesRead() - before);
}

TEST(SystemInformation, ProcessorTimesAgreeWithTheKernel) {
  const auto kernelTimes = [] {
    std::istringstream line(contentsOf("/proc/stat").substr(3));
    double user = 0, nice = 0, system = 0, idle = 0, ioWait = 0, irq = 0, softIrq = 0, steal = 0;
    line >> user >> nice >> system >> idle >> ioWait >> irq >> softIrq >> steal;
    return std::pair{idle + ioWait, user + nice + system + idle + ioWait + irq + softIrq + steal};
  };
  uint64_t idle = 0;
  uint64_t total = 0;
  EXPECT_TRUE(waitUntil([&] {
    const std::optional<Platform::ProcessorTimes> times = Platform::processorTimes();
    if (!times) return false;
    idle = times->idle;
    total = times->total;
    return kernelTimes() == std::pair<double, double>(idle, total);
  }));

  // Two looks in quick succession give one value, and the first load average covers the time since boot.
  EXPECT_TRUE(waitUntil([] {
    Cpu cpu;
    return cpu.GetValue() == cpu.GetValue() && cpu.GetLoadAverage() == cpu.GetLoadAverage();
  }));
  EXPECT_GE(Cpu().GetLoadAverage(), 0.08 * busyFraction(idle, total) * 0.9);
  Cpu cpu;
  const double sinceBoot = cpu.GetValue();
  EXPECT_TRUE(waitUntil([&] { return cpu.GetValue() != sinceBoot; }));
  EXPECT_THAT(cpu.GetValue(), AllOf(Ge(0), Le(100)));
}

TEST(SystemInformation, TheLoadAverageCountsWaitingTasksFromTheThirdOn) {
  EXPECT_DOUBLE_EQ(busyFraction(30, 40), 0.25);
  EXPECT_EQ(busyFraction(41, 40), 0);
  EXPECT_EQ(busyFraction(0, 0), 0);
  EXPECT_NEAR(nextLoadAverage(0, 0.5, 4 + 2, 4), 0.04, 1e-12);
  EXPECT_NEAR(nextLoadAverage(1, 0.5, 4 + 6, 4), 0.92 + 0.08 * 1.5, 1e-12);
}

TEST(SystemInformation, NamesAndErrorTexts) {
  EXPECT_THAT(run({"id", "-un"}).output, EndsWith(getUsername() + "\n"));
  EXPECT_EQ(formatSystemError("mkdir", EACCES), "mkdir failed with error 13: Permission denied");
  errno = ENOENT;
  EXPECT_THAT(formatSystemError("open"), StartsWith("open failed with error 2: "));
}

TEST(NetworkInformation, GivesAddressesThatAreOursAndNotLoopback) {
  const std::vector<std::string> all = getIPAddresses(true);
  EXPECT_THAT(all, Each(Not(AnyOf("127.0.0.1", "::1", StartsWith("fe80:")))));
  EXPECT_THAT(getIPAddresses(false), ElementsAre(all.at(0)));

  for (const std::string& text : {std::string("127.0.0.1"), getPrivateIP()}) {
    sockaddr_in address{.sin_family = AF_INET};
    if (::inet_pton(AF_INET, text.c_str(), &address.sin_addr) != 1) continue;
    const Platform::Descriptor socket(::socket(AF_INET, SOCK_STREAM, 0));
    ASSERT_EQ(::bind(socket.Get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(getSocketAddress(socket.Get()), text);
  }
  EXPECT_EQ(getSocketAddress(-1), "");
}

QZ_ROLE(AddressWithoutANetwork) {
  if (::unshare(CLONE_NEWNET) != 0) return 1;
  return std::puts(getPrivateIP().c_str()) < 0;
}

TEST(NetworkInformation, AHostWithoutANetworkHasTheErrorAddress) {
  const Outcome outcome = run(role("AddressWithoutANetwork"));
  if (outcome.exitCode == 1) GTEST_SKIP() << "needs the right to make a network namespace";
  EXPECT_EQ(outcome.output, "ADDRESS_ERROR\n");
}

TEST(NetworkInformation, UsageNeedsTwoLooksAtAnInterface) {
  NetworkUsageState state{.interfaces = {{"vanished", {}}}};
  EXPECT_THAT(getNetworkUsage(state), IsEmpty());
  EXPECT_THAT(state.interfaces, Each(Key(Not(AnyOf("vanished", "lo")))));

  // Counters that were reset, and no time between the looks, must not give wild figures.
  for (auto& [name, counters] : state.interfaces) counters.received = UINT64_MAX;
  state.time += 1000;
  EXPECT_THAT(getNetworkUsage(state), AllOf(SizeIs(state.interfaces.size()), Each(FieldsAre(_, 0, 0))));
}

TEST(Processes, QueriesAgreeWithTheKernel) {
  const TempDir folder;
  const std::string program = folder.Write("nap", contentsOf("/bin/sleep"));
  ASSERT_EQ(::chmod(program.c_str(), 0700), 0);
  Launcher launcher;
  const int pid = launcher.Start({.commandLine = program + " 100"});

  std::string name;
  EXPECT_TRUE(getProcessName(pid, name));
  EXPECT_EQ(name, program);
  ASSERT_EQ(::unlink(program.c_str()), 0);
  EXPECT_TRUE(getProcessName(pid, name));
  EXPECT_EQ(name, program);

  const std::string status = "/proc/" + std::to_string(pid) + "/status";
  uint64_t bytes = 0;
  EXPECT_TRUE(waitUntil(
      [&] { return getProcessMemory(bytes, pid) && bytes == kilobytesIn(status, "VmRSS:") * 1024; }));
  EXPECT_TRUE(killProcess(pid));
}

TEST(Processes, AZombieOrAnImpossiblePidIsNoProcess) {
  ChildProcess child({"sleep", "100"});
  EXPECT_TRUE(killProcess(child.Pid()));
  ASSERT_TRUE(hasProcessEntry(child.Pid()));

  for (const int pid : {child.Pid(), 0, -1, INT32_MAX}) {
    std::string name = "untouched";
    uint64_t bytes = 1;
    EXPECT_FALSE(isProcessAlive(pid) || killProcess(pid) || getProcessName(pid, name) ||
                 getProcessMemory(bytes, pid))
        << pid;
    EXPECT_EQ(name, "untouched");
    EXPECT_EQ(bytes, 0u);
  }
  EXPECT_EQ(child.Wait(), 128 + SIGKILL);
}

QZ_ROLE(KillAsNobody) {
  if (::setuid(65534) != 0) return 2;
  ::prctl(PR_SET_DUMPABLE, 1);
  const int pid = std::stoi(arguments[0]);
  return !killProcess(pid) && isProcessAlive(pid) ? 0 : 1;
}

TEST(Processes, KillingWithoutTheRightFailsAtOnce) {
  const ChildProcess victim({"sleep", "100"});
  const int exitCode = run(role("KillAsNobody", {std::to_string(victim.Pid())})).exitCode;
  if (exitCode == 2 || ::getuid() != 0) GTEST_SKIP() << "needs the right to become another user";
  EXPECT_EQ(exitCode, 0);
}

QZ_ROLE(ReportPriority) { return std::printf("%#x", getProcessPriority()) < 0; }

TEST(Processes, ThePriorityClassFollowsTheNiceValue) {
  Arguments command = role("ReportPriority");
  command.insert(command.begin(), {"nice", "-n", "39"});
  EXPECT_EQ(run(command).output, "0x40");
}

}  // namespace
}  // namespace QZ::Testing
