#include "footprint.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string_view>
#include <vector>

#include "core/message_memory.h"
#include "engine/client.h"
#include "engine/outputs.h"
#include "engine/queued_message.h"
#include "platform/control_group.h"
#include "platform/file_system.h"
#include "platform/kernel_text.h"
#include "platform/process.h"
#include "support/wait.h"
#include "transport/stranger_bounds.h"
#include "transport/stranger_budget.h"

namespace QZ::Testing {

std::size_t countFromEnvironment(const char* name, std::size_t otherwise) {
  const char* text = std::getenv(name);
  return text != nullptr ? std::stoul(text) : otherwise;
}

std::uint64_t crowdAllowance(std::size_t strangers, std::size_t message, std::size_t largest,
                             std::size_t peers) {
  // An engine's I/O thread and its compute thread make and drop the messages.
  constexpr std::size_t kEngineThreads = 2;
  const std::uint64_t largestHeld = largest + kQueuedMessageOverhead;
  const std::uint64_t finishing = std::min<std::uint64_t>(
      StrangerBounds::kUnfinishedBytes, strangers * (message + kQueuedMessageOverhead) + largestHeld);
  const std::uint64_t input =
      StrangerBounds::kCrowdUndispatchedBytes + StrangerBounds::kReadingRound + finishing;
  const std::uint64_t output = Outputs::kStrangersCost + 2 * largestHeld;
  return input + output + mostKeptMessageMemory(kEngineThreads) + (strangers + peers) * kConnectionCost +
         kSanitizerSlack;
}

std::size_t strangersAtMost(std::size_t otherwise) {
  constexpr std::size_t kMostUnderSanitizers = 100;
  const std::size_t bound = kUnderSanitizers ? std::min(otherwise, kMostUnderSanitizers) : otherwise;
  return std::min(countFromEnvironment("FAULT_TEST_STRANGERS", bound), bound);
}

std::size_t faultTestCycles(std::size_t otherwise) {
  return countFromEnvironment("FAULT_TEST_CYCLES", otherwise);
}

namespace {

using namespace Platform;

std::string readEntry(int pid, std::string_view entry) {
  return readWholeFile(fmt::format("/proc/{}/{}", pid, entry)).value_or("");
}

}  // namespace

std::size_t countDescriptors(int pid) { return listFolder(fmt::format("/proc/{}/fd", pid)).size(); }

std::uint64_t privateBytesOf(int pid) {
  return numberAfter(readEntry(pid, "status"), "RssAnon:").value() * 1024;
}

std::size_t unreadFrom(const char* source, int port) {
  std::array<std::uint8_t, 4> bytes{};
  ::inet_pton(AF_INET, source, bytes.data());
  const std::string peer = fmt::format("{:02X}{:02X}{:02X}{:02X}:", bytes[3], bytes[2], bytes[1], bytes[0]);
  const std::string local = fmt::format(":{:04X}", port);
  std::size_t unread = 0;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    const std::string text = Platform::readWholeFile(table).value_or("");
    for (const std::string_view line : Platform::splitFields(text, "\n")) {
      const std::vector<std::string_view> fields = Platform::splitFields(line);
      // sl, local address, remote address, state, tx_queue:rx_queue.
      if (fields.size() < 5 || !fields[1].ends_with(local) || fields[2].find(peer) == std::string_view::npos)
        continue;
      unread += std::stoul(std::string(fields[4].substr(fields[4].find(':') + 1)), nullptr, 16);
    }
  }
  return unread;
}

bool isRunning(int pid) { return numberAfter(readEntry(pid, "status"), "RssAnon:").has_value(); }

std::chrono::milliseconds processorTimeOf(int pid) {
  clockid_t clock{};
  timespec time{};
  if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &time) != 0)
    throw std::runtime_error("The process has ended");
  return std::chrono::milliseconds(time.tv_sec * 1000 + time.tv_nsec / 1'000'000);
}

std::set<std::uint64_t> sharedMemoryOf(int pid) {
  constexpr std::size_t kInodeField = 4;
  const std::string maps = readEntry(pid, "maps");
  std::set<std::uint64_t> inodes;
  for (const std::string_view line : splitFields(maps, "\n")) {
    if (line.find(" /dev/shm/") != line.npos) inodes.insert(toNumber(splitFields(line).at(kInodeField)));
  }
  return inodes;
}

testing::AssertionResult descriptorsBackTo(int pid, std::size_t descriptors) {
  if (waitUntil([&] { return countDescriptors(pid) <= descriptors; })) return testing::AssertionSuccess();
  return testing::AssertionFailure() << countDescriptors(pid) - descriptors << " descriptors more";
}

testing::AssertionResult memoryBackTo(int pid, std::uint64_t start) {
  if (waitUntil([&] { return privateBytesOf(pid) <= start + kGrowthAllowance; }))
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << (privateBytesOf(pid) - start) / 1024 << " KiB more";
}

void expectGivenBack(int pid, std::size_t descriptors, std::uint64_t memory, int rounds, const char* what) {
  EXPECT_TRUE(waitUntil([&] { return countDescriptors(pid) <= descriptors; }))
      << countDescriptors(pid) << " descriptors, " << descriptors << " before";
  EXPECT_TRUE(waitUntil([&] { return privateBytesOf(pid) <= memory + kGrowthAllowance; }))
      << privateBytesOf(pid) << " bytes, " << memory << " before";
  std::printf("%d %s: %llu bytes before, %llu after; %zu descriptors before, %zu after\n", rounds, what,
              static_cast<unsigned long long>(memory), static_cast<unsigned long long>(privateBytesOf(pid)),
              descriptors, countDescriptors(pid));
}

PeakMemory::PeakMemory(int pid)
    : watcher_([this, pid] {
        constexpr std::chrono::milliseconds kInterval{5};
        // A process that has ended has no memory to read: the watch ends with it.
        for (std::optional<std::uint64_t> kib;
             !stop_ && (kib = numberAfter(readEntry(pid, "status"), "RssAnon:"));) {
          peak_ = std::max<std::uint64_t>(peak_, *kib * 1024);
          std::this_thread::sleep_for(kInterval);
        }
      }) {}

std::uint64_t PeakMemory::Stop() {
  stop_ = true;
  if (watcher_.joinable()) watcher_.join();
  return peak_;
}

Footprint::Footprint()
    : value_(fmt::format("{}.{}", getpid(), std::chrono::steady_clock::now().time_since_epoch().count())) {}

void Footprint::Note(int pid) {
  pids_.insert(pid);
  for (const int member : withDescendants({pid})) inodes_.merge(sharedMemoryOf(member));
}

std::vector<std::string> Footprint::Processes() const {
  const std::string mark = fmt::format("{}={}", kVariable, value_);
  std::vector<std::string> found;
  for (const std::string& entry : listFolder("/proc")) {
    const auto pid = static_cast<int>(toNumber(entry));
    if (pid == 0 || readEntry(pid, "environ").find(mark) == std::string::npos) continue;
    std::ranges::replace(found.emplace_back(entry + ' ' + readEntry(pid, "cmdline")), '\0', ' ');
  }
  return found;
}

std::vector<std::string> Footprint::SharedMemoryNames() const {
  std::vector<std::string> names = listFolder("/dev/shm");
  std::erase_if(names, [&](const std::string& name) {
    struct stat status {};
    return stat(("/dev/shm/" + name).c_str(), &status) != 0 || !inodes_.contains(status.st_ino);
  });
  return names;
}

std::vector<std::string> Footprint::ControlGroups() const {
  constexpr std::string_view kPrefix = "qz.";  // The pid of the group's maker follows.
  std::vector<std::string> found;
  for (const char* controller : {"memory", "cpu"}) {
    const auto hierarchy =
        locateHierarchy(controller, readEntry(getpid(), "cgroup"), readEntry(getpid(), "mountinfo"));
    if (!hierarchy) continue;
    for (const std::string& name : listFolder(hierarchy->folder)) {
      if (name.starts_with(kPrefix) &&
          pids_.contains(static_cast<int>(toNumber(name.substr(kPrefix.size())))))
        found.push_back(hierarchy->folder + '/' + name);
    }
  }
  return found;
}

}  // namespace QZ::Testing
