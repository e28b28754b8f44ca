// Messages between two nodes, through the public interface, against a ZeroMQ PAIR socket.

#include <fmt/core.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "bench.h"
#include "links.h"

namespace QZ::Bench {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Samples = std::vector<double>;

/// The two sides take turns this often, so that a change in the machine's load meets both.
constexpr int kTurns = 5;
constexpr std::size_t kSmallSize = 64;
constexpr std::size_t kLargeSize = 1 << 20;
constexpr std::uint64_t kSmallBurst = 200'000;
constexpr std::uint64_t kLargeBurst = 50;
constexpr auto kSilence = 10ms;
constexpr auto kIdleBeforeMeasuring = 20s;
constexpr const char* kIdleProcessor = "connected node, idle for 20 s: processor";
constexpr const char* kIdleResident = "process with one idle node: resident";

struct Transport {
  const char* name;
  ConnectionType type;
  const char* yardstick;
  double roundTrip;
  double smallStream;
  double largeStream;
};

constexpr Transport kTransports[] = {
    {"socket", ConnectionType::kSocket, "tcp", 0.5, 0.75, 1.0},
    {"WebSocket", ConnectionType::kWebSocket, "tcp", 0.5, 0.75, 1.0},
    {"shared memory", ConnectionType::kSharedMemory, "ipc", 0.2, 1.0, 1.5},
    {"in-process", ConnectionType::kInProcess, "inproc", 0.5, 0.75, 1.0},
};

/// Takes one sample.
using Probe = std::function<double(Link&)>;

double roundTripMicroseconds(Link& link) {
  static const std::string text(kSmallSize, 'x');
  return secondsOf([&] { link.Call(text); }) * 1e6;
}

double roundTripAfterSilence(Link& link) {
  std::this_thread::sleep_for(kSilence);
  return roundTripMicroseconds(link);
}

Probe streamRate(std::size_t size, std::uint64_t count, double unit) {
  return [bytes = std::string(size, 'x'), count, unit](Link& link) {
    return static_cast<double>(count) / secondsOf([&] { link.Stream(bytes, count); }) / unit;
  };
}

/// Our link and its yardstick.
struct Match {
  const Transport& transport;
  Link& ours;
  Link& theirs;
  std::string yardstick;

  void Play(const std::string& work, const std::string& unit, Target target, Clock::duration turnTime,
            const Probe& probe) const {
    const std::string row = fmt::format("{}: {}", transport.name, work);
    if (!wanted(row)) return;
    const auto takeTurn = [&](Link& link, Samples& samples) {
      const auto end = Clock::now() + turnTime;
      do samples.push_back(probe(link));
      while (Clock::now() < end);
    };
    Samples ourSamples;
    Samples theirSamples;
    for (int turn = 0; turn < kTurns; ++turn) {
      takeTurn(ours, ourSamples);
      takeTurn(theirs, theirSamples);
    }
    const bool isTime = target.kind == Target::Kind::kAtMost;
    report({row, unit, median(ourSamples), "ZeroMQ " + yardstick, median(theirSamples), target,
            isTime ? fmt::format("p99 {:.1f} against {:.1f}", percentile(ourSamples, 0.99),
                                 percentile(theirSamples, 0.99))
                   : ""});
  }
};

/// Twice as many busy threads as there are cores, for as long as they live.
std::vector<std::jthread> overloadMachine() {
  std::vector<std::jthread> threads;
  while (threads.size() < 2 * std::thread::hardware_concurrency()) {
    threads.emplace_back([](const std::stop_token& stop) {
      while (!stop.stop_requested()) continue;
    });
  }
  return threads;
}

void compare(const Transport& transport) {
  const auto ours = makeNodeLink(transport.type);
  const auto theirs = makeZeroMqLink(transport.yardstick);
  const Match match{transport, *ours, *theirs, transport.yardstick};

  match.Play("64-byte call, back to back", "us", atMost(transport.roundTrip), 80ms, roundTripMicroseconds);
  Match{transport, *ours, *makeZeroMqLink("tcp"), "tcp"}.Play("64-byte call after 10 ms", "us", atMost(1.0),
                                                              220ms, roundTripAfterSilence);
  match.Play("stream of 64 bytes", "M/s", atLeast(transport.smallStream), 100ms,
             streamRate(kSmallSize, kSmallBurst, 1e6));
  match.Play("stream of 1 MiB", "GiB/s", atLeast(transport.largeStream), 100ms,
             streamRate(kLargeSize, kLargeBurst, 1024));
  constexpr const char* kOverloaded = "64-byte call, machine overloaded";
  if (!wanted(fmt::format("{}: {}", transport.name, kOverloaded))) return;
  const auto load = overloadMachine();
  match.Play(kOverloaded, "us", atMost(2.0), 120ms, roundTripMicroseconds);
}

double processorSecondsOf(int pid) {
  double nanoseconds = 0;
  for (const auto& thread : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    double ran = 0;
    std::ifstream(thread.path() / "schedstat") >> ran;
    nanoseconds += ran;
  }
  return nanoseconds / 1e9;
}

double residentMiBOf(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string word;
  while (status >> word && word != "VmRSS:") continue;
  double kibibytes = 0;
  status >> kibibytes;
  return kibibytes / 1024;
}

void reportIdleCost(int pid) {
  const double before = processorSecondsOf(pid);
  const double elapsed = secondsOf([] { std::this_thread::sleep_for(2s); });
  const double percent = (processorSecondsOf(pid) - before) / elapsed * 100;
  report({kIdleProcessor, "% core", percent, "budget", 0.5, atMost(1.0)});
  report({kIdleResident, "MiB", residentMiBOf(pid), "budget", 12, atMost(1.0)});
}

QZ_BENCH_GROUP(messaging) {
  const auto idle = makeNodeLink(ConnectionType::kSocket);
  const auto idleSince = Clock::now();
  for (const Transport& transport : kTransports) compare(transport);
  if (!wanted(kIdleProcessor) && !wanted(kIdleResident)) return;
  std::this_thread::sleep_until(idleSince + kIdleBeforeMeasuring);
  reportIdleCost(idle->GetServerPid().value());
}

}  // namespace
}  // namespace QZ::Bench
