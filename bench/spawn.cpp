/*
 * Times how long `ProcessRegistry` takes to start a trivial program and learn of its end, against
 * a bare `posix_spawn` with `waitpid`. Two ways are measured, a launch that waits and one that
 * reports the exit through a callback, first in a small process and then with 1 GiB held.
 */
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <stdexcept>

#include "bench.h"
#include "system/process_registry.h"

namespace QZ::Bench {
namespace {

constexpr char kProgram[] = "/bin/true";
constexpr int kRounds = 500;

void spawnBare() {
  char* const arguments[] = {const_cast<char*>(kProgram), nullptr};
  pid_t pid = 0;
  int status = -1;
  // A status of 0 means a normal exit with code 0; a signal or another code makes it nonzero.
  if (::posix_spawn(&pid, kProgram, nullptr, nullptr, arguments, environ) != 0 ||
      ::waitpid(pid, &status, 0) != pid || status != 0) {
    throw std::runtime_error("posix_spawn failed");
  }
}

void launchWaited() {
  if (ProcessRegistry().Launch({.commandLine = kProgram, .flags = LaunchFlag::kWait}).rc != 0) {
    throw std::runtime_error("the launch failed");
  }
}

/// As a hypervisor does it: the exit comes as a message from another thread, and the record is taken out.
void launchRegistered() {
  std::mutex mutex;
  std::condition_variable posted;
  std::string message;
  const auto post = [&](const std::string& text) {
    std::unique_lock lock(mutex);
    message = text;
    lock.unlock();
    posted.notify_one();
  };

  // Declared after the mutex, the condition and the message, so it is destroyed before these
  // things that its callback refers to.
  ProcessRegistry registry;
  if (registry.Launch({.commandLine = kProgram, .onEnd = post}).rc != 0)
    throw std::runtime_error("the launch failed");
  std::unique_lock lock(mutex);
  // The program may end before this wait begins; the check of `message` then returns at once, and
  // it also absorbs spurious wake-ups.
  posted.wait(lock, [&] { return !message.empty(); });
  // The id is the number after the last colon: a message ending in ":17" gives 17.
  const uint64_t id = std::stoull(message.substr(message.rfind(':') + 1));
  if (registry.TakeEnded(id).value().exitCode != 0) throw std::runtime_error("the program failed");
}

/// Takes turns with the yardstick, so that both meet the same noise.
void compare(const std::string& work, void (*launch)()) {
  std::vector<double> ours;
  std::vector<double> bare;
  for (int round = 0; round < kRounds; ++round) {
    ours.push_back(secondsOf(launch) * 1e6);
    bare.push_back(secondsOf(spawnBare) * 1e6);
  }
  report({work, "us", median(ours), "posix_spawn+waitpid", median(bare), atMost(1.5),
          fmt::format("p99 {:.0f} against {:.0f}", percentile(ours, 0.99), percentile(bare, 0.99))});
}

}  // namespace

QZ_BENCH_GROUP(spawn) {
  compare("waited launch", launchWaited);
  compare("launch to processEnd", launchRegistered);

  // Filling with ones writes to every page, so the memory is really in use. It is held until the
  // group ends, through both comparisons below.
  const std::vector<char> ballast(size_t{1} << 30, 1);
  keep(*ballast.data());
  compare("waited launch, holding 1 GiB", launchWaited);
  compare("launch to processEnd, holding 1 GiB", launchRegistered);
}

}  // namespace QZ::Bench
