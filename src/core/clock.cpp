/*
 * Gives the time either from the system clock, shifted by an offset, or from a simulated clock
 * that runs a whole factor faster. The factor stays 0, meaning real time, until `initSimulation`
 * has read it from the environment. Factor and offset are process-wide atomics, shared by all
 * threads, and the offset plays no part in simulated time.
 */
#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include <qz/core/clock.h>
#include <qz/core/environment.h>

#include "core/whole_number.h"

namespace QZ {
namespace {

constexpr std::int64_t kMicrosecondsPerSecond = 1'000'000;

std::atomic<int> simulationFactor{0};
std::atomic<double> timeOffset{0};

std::int64_t wallMicroseconds() {
  using namespace std::chrono;
  return duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
}

// The first call made while a factor is set fixes `start`. With a factor of 10 that call reads
// about 10 s, and one made 2 s later reads (2 + 1) * 10 = 30 s.
std::int64_t simulatedMicroseconds() {
  const int factor = getSimulationFactor();
  if (factor == 0) return 0;
  // Starting a second in keeps simulated readings clear of 0, which callers take for "never".
  static const std::int64_t start = wallMicroseconds() - kMicrosecondsPerSecond;
  return (wallMicroseconds() - start) * factor;
}

double toSeconds(std::int64_t microseconds) {
  return static_cast<double>(microseconds) / kMicrosecondsPerSecond;
}

void split(std::int64_t time, std::uint32_t& seconds, std::uint32_t& microseconds) {
  seconds = static_cast<std::uint32_t>(time / kMicrosecondsPerSecond);
  microseconds = static_cast<std::uint32_t>(time % kMicrosecondsPerSecond);
}

}  // namespace

double getCurrentTime() {
  if (getSimulationFactor() != 0) return getCurrentTimeSimul();
  return toSeconds(wallMicroseconds()) + timeOffset.load();
}

void getCurrentTime(std::uint32_t& seconds, std::uint32_t& microseconds) {
  if (getSimulationFactor() != 0) return getCurrentTimeSimul(seconds, microseconds);
  // Only whole seconds of the offset count here: 1.9 adds 1 s, while the overload that returns a
  // double adds 1.9.
  const auto wholeSeconds = static_cast<std::int64_t>(timeOffset.load());
  split(wallMicroseconds() + wholeSeconds * kMicrosecondsPerSecond, seconds, microseconds);
}

// Neither the simulation nor the offset changes this reading.
std::uint64_t getCurrentTimeInUs() { return static_cast<std::uint64_t>(wallMicroseconds()); }

void initSimulation() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A factor below 1 would stop the clock or run it backwards, and no timer would fall due.
    simulationFactor = std::max(parseWholeNumber(getEnvAsString("QZ_SIMULATION")), 0);
  });
}

int getSimulationFactor() { return simulationFactor.load(); }

double getCurrentTimeSimul() { return toSeconds(simulatedMicroseconds()); }

void getCurrentTimeSimul(std::uint32_t& seconds, std::uint32_t& microseconds) {
  split(simulatedMicroseconds(), seconds, microseconds);
}

std::tm localtime(std::time_t time) {
  std::tm fields{};
  ::localtime_r(&time, &fields);
  return fields;
}

void sleep(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

void sleepAccel(int milliseconds) {
  // At a factor of 8, 100 ms becomes 12 ms; a wait shorter than the factor becomes 0.
  const int factor = getSimulationFactor();
  sleep(factor != 0 ? milliseconds / factor : milliseconds);
}

// The offset belongs to the process, so creating or destroying one `MockTime` also resets what
// another has set.
MockTime::MockTime() { timeOffset = 0; }

MockTime::~MockTime() { timeOffset = 0; }

std::atomic<double>& MockTime::CurrentTimeOffset() { return timeOffset; }

void MockTime::FastForward(double seconds) { timeOffset += seconds; }

}  // namespace QZ
