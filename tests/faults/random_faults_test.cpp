// FAULT_TEST_SECONDS says for how long faults are made, and FAULT_TEST_SEED which ones. The seed fixes the
// choices, though not how the processes are scheduled.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <list>
#include <random>

#include "footprint.h"
#include "numbering_client.h"
#include "platform/descriptor.h"
#include "platform/process.h"
#include "strangers.h"
#include "support/grid.h"

namespace QZ {
namespace {

using namespace Testing;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::ContainsRegex;
using testing::HasSubstr;
using testing::IsEmpty;
using testing::Not;

constexpr std::size_t kHypervisors = 3;
constexpr std::size_t kClients = 32;
/// The first hypervisor and its first three clients, one for each route, are suspended but never killed.
constexpr std::size_t kSurvivor = 0;
constexpr bool isSurvivingClient(std::size_t index) { return index % kHypervisors == kSurvivor && index < 9; }

constexpr auto kStep = 50ms;
constexpr int kLongestSuspensionMs = 1500;
constexpr int kKilled = 128 + SIGKILL;

constexpr std::size_t kDescriptorSlack = 2;

std::uint32_t numberFromEnvironment(const char* name, std::uint32_t otherwise) {
  const char* text = std::getenv(name);
  return text ? std::stoul(text) : otherwise;
}

/// Keeps a process stopped until the end of the scope. A process that has ended meanwhile is not confused
/// with the next one that gets its pid.
class Suspension {
 public:
  Suspension(int pid, Clock::time_point end)
      : process_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))), end_(end) {
    Signal(SIGSTOP);
  }
  ~Suspension() { Signal(SIGCONT); }

  bool IsOver() const { return Clock::now() >= end_; }

 private:
  void Signal(int signal) const { syscall(SYS_pidfd_send_signal, process_.Get(), signal, nullptr, 0); }

  const Platform::Descriptor process_;
  const Clock::time_point end_;
};

class RandomFaults : public testing::Test {
 protected:
  void StartGrid() {
    for (std::size_t index = 0; index < kHypervisors; ++index) StartHypervisor(index);
    link(*grid[0], {grid[1], grid[2]});
  }

  void StartHypervisor(std::size_t index) {
    const auto pool = [](const std::string& name, const std::string& members) {
      return launchedPool(name, "echo_worker <QZ_OPTIONS>", R"("timeoutInSeconds":1,)" + members);
    };
    // The memory limit is there for the control groups that it takes.
    std::vector pools = {
        pool("shared", R"("maxNumConnectionsPerNode":8,"hardMemoryLimitInMBForPool":8000)"),
        pool("scarce", R"("maxNumConnectionsPerNode":2,"maxNumberOfNodesForThisHypervisor":3)")};
    if (index != kSurvivor) pools.push_back(pool("remote", R"("maxNumConnectionsPerNode":8)"));
    grid[index] =
        &everStarted.emplace_back(inTestMode({.settings = provisioningOf(pools, "linearDistribution"),
                                              .webSocket = true,
                                              .port = ports[index].Number(),
                                              .variables = marked}));
  }

  void StartClient(std::size_t index) {
    const HypervisorProcess& home = *grid[index % kHypervisors];
    const auto route = static_cast<Route>(index / kHypervisors % 3);
    const std::string address =
        route == Route::kWebSocket ? home.WebSocketAddress() : std::to_string(home.Port());
    clients[index].emplace(numberingClient(route, address, seed + ++clientsStarted), marked);
    homes[index] = &home;
  }

  bool IsOrphaned(std::size_t client) const { return homes[client] != grid[client % kHypervisors]; }

  /// A client may only end because it or its hypervisor was killed.
  void RestartEndedClients() {
    for (std::size_t index = 0; index < kClients; ++index) {
      const int exitCode = clients[index]->Wait(0ms);
      if (exitCode == ChildProcess::kStillRunning) continue;
      EXPECT_TRUE(exitCode == kKilled || (exitCode == 0 && IsOrphaned(index)))
          << "Client " << index << " ended with " << exitCode << ":\n"
          << clients[index]->Output();
      StartClient(index);
    }
  }

  void MakeFault() {
    const std::size_t host = Below(kHypervisors);
    const std::size_t client = Below(kClients);
    const std::size_t worker = random();
    const auto end = Clock::now() + std::chrono::milliseconds(Below(kLongestSuspensionMs));
    const std::size_t roll = Below(100);
    if (roll < 2) {
      KillHypervisor(host);
    } else if (roll < 5) {
      suspensions.emplace_back(grid[host]->Process().Pid(), end);
    } else if (roll < 15) {
      KillClient(client);
    } else if (roll < 25) {
      suspensions.emplace_back(clients[client]->Pid(), end);
    } else if (roll < 35) {
      if (const int pid = PickChildOf(host, worker)) Kill(pid);
    } else if (roll < 45) {
      if (const int pid = PickChildOf(host, worker)) suspensions.emplace_back(pid, end);
    }
  }

  void KillClient(std::size_t index) {
    if (isSurvivingClient(index)) return;
    Kill(clients[index]->Pid());
    clients[index]->Wait();
  }

  /// Its workers are left to find out by themselves.
  void KillHypervisor(std::size_t index) {
    if (index == kSurvivor) return;
    Kill(grid[index]->Process().Pid());
    EXPECT_EQ(grid[index]->Process().Wait(), kKilled);
    // Those that are still starting might join its successor, and nothing would tell.
    for (std::size_t client = index; client < kClients; client += kHypervisors) {
      if (!clients[client]->WaitForOutput("served", 0ms)) KillClient(client);
    }
    StartHypervisor(index);
  }

  /// A worker, or now and then the command that repairs a link; 0 when there is none.
  int PickChildOf(std::size_t host, std::size_t choice) {
    const std::vector<int> family = Platform::withDescendants({grid[host]->Process().Pid()});
    return family.size() > 1 ? family[1 + choice % (family.size() - 1)] : 0;
  }

  void Kill(int pid) {
    footprint.Note(pid);
    ::kill(pid, SIGKILL);
  }

  void MakeFaultsFor(std::chrono::seconds duration) {
    Strangers strangers(seed);
    // However few steps a busy machine manages, one hypervisor dies in the thick of it.
    const Clock::time_point start = Clock::now();
    bool pastHalf = false;
    while (Clock::now() < start + duration && !HasFailure()) {
      if (Clock::now() > start + duration / 2 && !std::exchange(pastHalf, true)) KillHypervisor(1);
      MakeFault();
      for (const HypervisorProcess* hypervisor : grid) strangers.Act(hypervisor->WebSocketPort());
      std::this_thread::sleep_for(kStep);
      suspensions.remove_if([](const Suspension& suspension) { return suspension.IsOver(); });
      RestartEndedClients();
      for (HypervisorProcess* hypervisor : grid)
        EXPECT_EQ(hypervisor->Process().Wait(0ms), ChildProcess::kStillRunning);
    }
    suspensions.clear();
  }

  void ExpectEveryClientIsServed() {
    for (std::size_t index = 0; index < kClients; ++index) {
      ASSERT_TRUE(!IsOrphaned(index) || clients[index]->Wait() != ChildProcess::kStillRunning)
          << "Client " << index << " has outlived its hypervisor:\n"
          << clients[index]->Output();
    }
    RestartEndedClients();

    for (auto& client : clients) client->CloseInput();
    for (auto& client : clients) {
      ASSERT_EQ(client->Wait(2 * kPatience), 0) << client->Output();
      EXPECT_THAT(client->Output(), HasSubstr("finished"));
    }
  }

  void StopGrid() {
    for (HypervisorProcess* hypervisor : grid) {
      footprint.Note(hypervisor->Process().Pid());
      hypervisor->Ask(R"({"_":"stop"})");
      EXPECT_EQ(hypervisor->Process().Wait(), 0);
    }
  }

  std::size_t Below(std::size_t bound) { return random() % bound; }

  const std::uint32_t seed = numberFromEnvironment("FAULT_TEST_SEED", 1);
  std::mt19937 random{seed};
  Footprint footprint;
  const Variables marked{{Footprint::kVariable, footprint.Value()}};
  const std::array<ReservedPort, kHypervisors> ports;
  /// The dead ones are kept too: destroying one would kill the workers that it left, and so hide them.
  std::list<HypervisorProcess> everStarted;
  std::array<HypervisorProcess*, kHypervisors> grid{};
  std::array<std::optional<ChildProcess>, kClients> clients;
  std::array<const HypervisorProcess*, kClients> homes{};
  std::uint32_t clientsStarted = 0;
  std::list<Suspension> suspensions;
};

TEST_F(RandomFaults, GridServesAgainAndLeavesNothingBehind) {
  SCOPED_TRACE(fmt::format("FAULT_TEST_SEED={}", seed));
  StartGrid();
  const int survivor = grid[kSurvivor]->Process().Pid();
  const std::size_t descriptors = countDescriptors(survivor);
  const std::uint64_t memory = privateBytesOf(survivor);
  for (std::size_t index = 0; index < kClients; ++index) StartClient(index);
  // The faults begin when the first workers are in use, and the search for leftovers is seen to find
  // something.
  ASSERT_TRUE(waitUntil(
      [&] {
        for (HypervisorProcess* hypervisor : grid) footprint.Note(hypervisor->Process().Pid());
        return !footprint.SharedMemoryNames().empty() &&
               footprint.Processes().size() > kHypervisors + kClients;
      },
      2 * kPatience));

  MakeFaultsFor(std::chrono::seconds(numberFromEnvironment("FAULT_TEST_SECONDS", 10)));
  for (const HypervisorProcess* hypervisor : grid) ASSERT_TRUE(waitForGridOf(*hypervisor, kHypervisors));
  ASSERT_NO_FATAL_FAILURE(ExpectEveryClientIsServed());

  // Workers are retired once they are idle, unless a hypervisor believes that somebody still uses them.
  for (const HypervisorProcess* hypervisor : grid) {
    const auto isIdle = [&] { return hypervisor->Graph().ReadObjects("nodes").size() <= 1; };
    EXPECT_TRUE(waitUntil(isIdle)) << hypervisor->Ask(R"({"_":"graph"})");
  }
  EXPECT_TRUE(waitUntil([&] { return countDescriptors(survivor) <= descriptors + kDescriptorSlack; }))
      << descriptors << " have become " << countDescriptors(survivor);
  EXPECT_LE(privateBytesOf(survivor), memory + kGrowthAllowance);
  fmt::print(
      "{} hypervisors and {} clients were started. The survivor went from {} to {} descriptors, and from "
      "{} to {} KiB.\n",
      everStarted.size(), clientsStarted, descriptors, countDescriptors(survivor), memory >> 10,
      privateBytesOf(survivor) >> 10);

  StopGrid();
  EXPECT_TRUE(waitUntil([&] { return footprint.Processes().empty(); }))
      << testing::PrintToString(footprint.Processes());
  { const HypervisorProcess sweeper; }
  // The hypervisor of another test may be in the middle of removing the same things.
  (void)waitUntil([&] { return footprint.SharedMemoryNames().empty() && footprint.ControlGroups().empty(); });
  EXPECT_THAT(footprint.SharedMemoryNames(), IsEmpty());
  EXPECT_THAT(footprint.ControlGroups(), IsEmpty());

  // No worker has died of SIGABRT, SIGBUS or SIGSEGV.
  for (HypervisorProcess& hypervisor : everStarted)
    EXPECT_THAT(hypervisor.Process().Output(), Not(ContainsRegex("rc=13[459]")));
}

}  // namespace
}  // namespace QZ
