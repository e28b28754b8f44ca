/*
 * Checks the library's clock, its time formatting and its random numbers against the system's own.
 * Settings that come from the environment, the simulation factor and the time zone, are tried in a
 * child process: a QZ_ROLE body prints its results and the test reads them from the output. Live
 * readings are bracketed by wall clock readings, so the allowed error follows from the time that
 * really passed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <sstream>

#include <qz/core/clock.h>
#include <qz/core/random.h>

#include "core/time_format.h"
#include "support/child_process.h"

namespace QZ::Testing {
namespace {

double wallSeconds() { return static_cast<double>(getCurrentTimeInUs()) / 1e6; }

/// Prints two readings of the library's clock, each between two of the wall clock.
QZ_ROLE(ReadClock) {
  initSimulation();
  for (int i = 0; i < 2; ++i) {
    const double before = wallSeconds();
    const double reading = getCurrentTime();
    std::printf("%f %f %f\n", before, reading, wallSeconds());
    sleepAccel(200);
  }
  return 0;
}

struct Reading {
  double before, value, after;
};

std::array<Reading, 2> readClockWith(const std::string& simulation) {
  std::istringstream output(run(role("ReadClock"), {{"QZ_SIMULATION", simulation}}).output);
  std::array<Reading, 2> readings{};
  // A child that fails or prints too little is reported here, and the readings it did not supply
  // stay zero.
  for (Reading& reading : readings) EXPECT_TRUE(output >> reading.before >> reading.value >> reading.after);
  return readings;
}

// The child prints six decimals, and a factor of 10 magnifies that rounding to about 1e-5, well
// within this.
constexpr double kRounding = 1e-4;

TEST(Clock, ASimulationStartsNearItsFactorAndRunsThatMuchFaster) {
  const auto [first, second] = readClockWith("10");
  EXPECT_GE(first.value, 10);
  EXPECT_LE(first.value, 10 + 10 * (first.after - first.before) + kRounding);

  const double elapsed = second.value - first.value;
  EXPECT_GE(elapsed, 0.2 - kRounding);
  // The real gap between the two values is at least second.before - first.after and at most
  // second.after - first.before. Ten times these bounds must enclose the simulated gap.
  EXPECT_GE(elapsed, 10 * (second.before - first.after) - kRounding);
  EXPECT_LE(elapsed, 10 * (second.after - first.before) + kRounding);
}

TEST(Clock, AFactorThatIsNotAPositiveWholeNumberMeansRealTime) {
  // A negative factor would run the clock backwards, and no timer would ever fall due.
  for (const char* factor : {"10x", "1.5", "-10", "0"}) {
    const Reading reading = readClockWith(factor)[0];
    // The value was read between the two wall readings, so it can differ from the first by no more
    // than their distance.
    EXPECT_NEAR(reading.value, reading.before, reading.after - reading.before + kRounding) << factor;
  }
}

TEST(Clock, MockTimeMovesItForwardWhileItLives) {
  {
    MockTime time;
    time.FastForward(1000);
    time.FastForward(0.5);
    const double before = wallSeconds();
    const double exact = getCurrentTime();
    std::uint32_t seconds = 0;
    std::uint32_t microseconds = 0;
    getCurrentTime(seconds, microseconds);
    const double slack = wallSeconds() - before + kRounding;
    // The shifts add up: 1000 and 0.5 make 1000.5. The form with two integers is expected to show
    // only the 1000.
    EXPECT_NEAR(exact, before + 1000.5, slack);
    EXPECT_NEAR(seconds + microseconds / 1e6, before + 1000, slack);
  }
  // Read before the wall clock on the next line, so a shift that outlived MockTime would show as a
  // time in the future.
  const double now = getCurrentTime();
  EXPECT_LE(now, wallSeconds());
}

QZ_ROLE(FormatLocalTime) {
  std::puts(formatTime(0.25, TimeZone::kLocal, 3).c_str());
  return 0;
}

TEST(TimeFormat, WritesUtcOrLocalTimeWithAFraction) {
  using namespace std::chrono;
  const system_clock::time_point leapDay(1'709'251'199s + 1'234'599ns);
  // The fraction is 0.001234599 and is cut, not rounded, or the seventh digit would be 6.
  EXPECT_EQ(formatTime(leapDay, TimeZone::kUtc, 7), "2024-02-29 23:59:59.0012345");
  EXPECT_EQ(formatTime(leapDay, TimeZone::kUtc, 0, "%Y%m%d"), "20240229");
  EXPECT_EQ(formatTime(1'709'251'199.000003, TimeZone::kUtc, 6, "%T"), "23:59:59.000003");
  // Times before 1970 round down to the earlier second, so -0.25 is 23:59:59 plus 0.75.
  EXPECT_EQ(formatTime(-0.25, TimeZone::kUtc, 2), "1969-12-31 23:59:59.75");
  // POSIX zones count westwards, so EAST-2 is two hours ahead of UTC.
  EXPECT_EQ(run(role("FormatLocalTime"), {{"TZ", "EAST-2"}}).output, "1970-01-01 02:00:00.250\n");
}

TEST(Random, SafeRandFollowsTheCLibrary) {
  for (std::uint32_t ours : {0u, 1u, UINT32_MAX, generateSeed(this)}) {
    unsigned theirs = ours;
    // Both calls advance their own seed, so a difference in the stored state shows up in a later
    // round.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(safeRand(ours), ::rand_r(&theirs));
  }
}

TEST(Random, ACopyGoesOnWithTheSameMersenneSequence) {
  std::mt19937 reference(42);
  Random original(42);
  EXPECT_EQ(original(), reference());
  Random copy;
  copy = original;
  // Drawn once and compared twice, because the copy and the original must both give the second
  // number.
  const auto next = reference();
  EXPECT_EQ(original(), next);
  EXPECT_EQ(copy(), next);
}

}  // namespace
}  // namespace QZ::Testing
