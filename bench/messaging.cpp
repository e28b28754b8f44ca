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
// One sample moves 200,000 x 64 bytes, about 12.8 MB, or 50 x 1 MiB.
constexpr std::uint64_t kSmallBurst = 200'000;
constexpr std::uint64_t kLargeBurst = 50;
constexpr auto kSilence = 10ms;
constexpr auto kIdleBeforeMeasuring = 20s;
// Used both to ask `wanted` and to report, so that --only matches the printed text.
constexpr const char* kIdleProcessor = "connected node, idle for 20 s: processor";
constexpr const char* kIdleResident = "process with one idle node: resident";

// The round trip is a time and its bound an upper one, while the streams are rates with lower
// bounds: 0.5 for a round trip allows at most half of ZeroMQ's time. An empty Target has no bound,
// so its ratio is printed without a verdict.
struct Transport {
  const char* name;
  ConnectionType type;
  const char* yardstick;
  /// Whether the machine does its work over bare TCP rather than through shared memory.
  bool overTcp;
  // Bounds on the ratio to ZeroMQ.
  double roundTrip;
  double smallStream;
  double largeStream;
  // Bounds on the ratio to the machine's limit.
  Target roundTripLimit;
  Target silenceLimit;
  Target largeStreamLimit;
};

constexpr Transport kTransports[] = {
    {"socket", ConnectionType::kSocket, "tcp", true, 0.5, 0.75, 1.0, {}, atMost(1.3), atLeast(0.95)},
    {"WebSocket", ConnectionType::kWebSocket, "tcp", true, 0.5, 0.75, 1.0, {}, {}, {}},
    {"shared memory", ConnectionType::kSharedMemory, "ipc", false, 0.2, 1.0, 1.5, atMost(8), atMost(1.3),
     atLeast(0.3)},
    {"in-process", ConnectionType::kInProcess, "inproc", false, 0.25, 0.75, 1.0, {}, {}, {}},
};

/// Takes one sample.
using Probe = std::function<double(Link&)>;

double roundTripMicroseconds(Link& link) {
  // Static, so that the text is built once and not for every sample.
  static const std::string text(kSmallSize, 'x');
  return secondsOf([&] { link.Call(text); }) * 1e6;
}

double roundTripAfterSilence(Link& link) {
  // The pause lies outside the timed part; only the call after it counts.
  std::this_thread::sleep_for(kSilence);
  return roundTripMicroseconds(link);
}

// The probe owns its bytes, so building them is not timed. `unit` scales the result: 200,000
// messages in 0.02 s, divided by 1e6, are 10 M/s; 50 messages of 1 MiB in 0.01 s, divided by 1024,
// are about 4.9 GiB/s.
Probe streamRate(std::size_t size, std::uint64_t count, double unit) {
  return [bytes = std::string(size, 'x'), count, unit](Link& link) {
    return static_cast<double>(count) / secondsOf([&] { link.Stream(bytes, count); }) / unit;
  };
}

/// The cheapest way the machine does a row's work, and the bound on the ratio of ours to it.
struct Limit {
  Link& link;
  const char* name;
  Target target;
};

/// Our link and its yardstick.
struct Match {
  // Holds references, so the links must outlive the match; `compare` owns them.
  const Transport& transport;
  Link& ours;
  Link& theirs;
  std::string yardstick;

  /// The three take turns, so that all see the same machine.
  void Play(const std::string& work, const std::string& unit, Target target, const Limit& limit,
            Clock::duration turnTime, const Probe& probe) const {
    const std::string row = fmt::format("{}: {}", transport.name, work);
    // Asked before any sample is taken, so an unwanted row costs no time.
    if (!wanted(row)) return;
    // This order fixes the indices below: 0 is ours, 1 the yardstick, 2 the limit.
    Link* const players[] = {&ours, &theirs, &limit.link};
    Samples samples[std::size(players)];
    for (int turn = 0; turn < kTurns; ++turn) {
      for (std::size_t player = 0; player < std::size(players); ++player) {
        const auto end = Clock::now() + turnTime;
        // Samples at least once per turn, however slow the probe, so each player has five samples
        // or more. At 80 ms a turn, a row takes at least 5 x 3 x 80 ms = 1.2 s.
        do samples[player].push_back(probe(*players[player]));
        while (Clock::now() < end);
      }
    }
    // For times the 99th percentile shows the slow tail. For rates it would show the best samples,
    // so it is left out.
    const bool isTime = target.kind == Target::Kind::kAtMost;
    report({row, unit, median(samples[0]), "ZeroMQ " + yardstick, median(samples[1]), target,
            isTime ? fmt::format("p99 {:.1f}, {:.1f}, {:.1f}", percentile(samples[0], 0.99),
                                 percentile(samples[1], 0.99), percentile(samples[2], 0.99))
                   : "",
            limit.name, median(samples[2]), limit.target});
  }
};

/// Twice as many busy threads as there are cores, for as long as they live.
std::vector<std::jthread> overloadMachine() {
  std::vector<std::jthread> threads;
  while (threads.size() < 2 * std::thread::hardware_concurrency()) {
    // Each jthread passes in its own stop token. Destroying the vector requests the stop and
    // joins, so the load ends with its owner.
    threads.emplace_back([](const std::stop_token& stop) {
      while (!stop.stop_requested()) continue;
    });
  }
  return threads;
}

/// The machine's own ways of talking between two processes.
struct Machine {
  Link& tcp;
  Link& spin;
};

void compare(const Transport& transport, const Machine& machine) {
  const auto ours = makeNodeLink(transport.type);
  const auto theirs = makeZeroMqLink(transport.yardstick);
  const Match match{transport, *ours, *theirs, transport.yardstick};
  // The limit follows the transport: bare TCP for those that use it, shared memory for the others.
  Link& nearest = transport.overTcp ? machine.tcp : machine.spin;
  const char* const callLimit = transport.overTcp ? "bare TCP" : "spin hand-over";
  const char* const streamLimit = transport.overTcp ? "bare TCP" : "memcpy";

  match.Play("64-byte call, back to back", "us", atMost(transport.roundTrip),
             {nearest, callLimit, transport.roundTripLimit}, 80ms, roundTripMicroseconds);
  // Uses ZeroMQ over TCP for every transport, as the limit here is bare TCP too. The temporary
  // link lives until the end of the full expression, and so until `Play` returns.
  Match{transport, *ours, *makeZeroMqLink("tcp"), "tcp"}.Play(
      "64-byte call after 10 ms", "us", atMost(1.0), {machine.tcp, "bare TCP", transport.silenceLimit}, 150ms,
      roundTripAfterSilence);
  match.Play("stream of 64 bytes", "M/s", atLeast(transport.smallStream), {nearest, streamLimit, {}}, 100ms,
             streamRate(kSmallSize, kSmallBurst, 1e6));
  match.Play("stream of 1 MiB", "GiB/s", atLeast(transport.largeStream),
             {nearest, streamLimit, transport.largeStreamLimit}, 100ms,
             streamRate(kLargeSize, kLargeBurst, 1024));
  constexpr const char* kOverloaded = "64-byte call, machine overloaded";
  // `Play` would ask the same, but only after the busy threads had started. The text must be put
  // together as it is there.
  if (!wanted(fmt::format("{}: {}", transport.name, kOverloaded))) return;
  // Needs a name, as a temporary would stop at once. Being declared last, it ends before the links
  // are closed.
  const auto load = overloadMachine();
  match.Play(kOverloaded, "us", atMost(2.0), {machine.tcp, "bare TCP", {}}, 100ms, roundTripMicroseconds);
}

double processorSecondsOf(int pid) {
  double nanoseconds = 0;
  for (const auto& thread : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", pid))) {
    double ran = 0;
    // The first number in schedstat is the thread's time on a processor, in nanoseconds. A thread
    // that has gone by now adds 0.
    std::ifstream(thread.path() / "schedstat") >> ran;
    nanoseconds += ran;
  }
  return nanoseconds / 1e9;
}

double residentMiBOf(int pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  std::string word;
  while (status >> word && word != "VmRSS:") continue;
  // The number after "VmRSS:" is in KiB: 8192 gives 8 MiB.
  double kibibytes = 0;
  status >> kibibytes;
  return kibibytes / 1024;
}

void reportIdleCost(int pid) {
  const double before = processorSecondsOf(pid);
  const double elapsed = secondsOf([] { std::this_thread::sleep_for(2s); });
  // Takes the difference of two readings, which leaves out the cost of starting: 0.01 s of
  // processor time in 2 s is 0.5 %, just within the budget.
  const double percent = (processorSecondsOf(pid) - before) / elapsed * 100;
  report({kIdleProcessor, "% core", percent, "budget", 0.5, atMost(1.0)});
  report({kIdleResident, "MiB", residentMiBOf(pid), "budget", 12, atMost(1.0)});
}

QZ_BENCH_GROUP(messaging) {
  // Made first, so that its idle time passes while the other rows are measured.
  const auto idle = makeNodeLink(ConnectionType::kSocket);
  const auto idleSince = Clock::now();
  const auto tcp = makeBareTcpLink();
  const auto spin = makeSpinLink();
  for (const Transport& transport : kTransports) compare(transport, {*tcp, *spin});
  if (!wanted(kIdleProcessor) && !wanted(kIdleResident)) return;
  // Returns at once if the rows above have already taken 20 s.
  std::this_thread::sleep_until(idleSince + kIdleBeforeMeasuring);
  reportIdleCost(idle->GetServerPid().value());
}

}  // namespace
}  // namespace QZ::Bench
