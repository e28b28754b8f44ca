#pragma once

#include <atomic>
#include <cstdint>
#include <ctime>

#include <qz/core/export.h>

namespace QZ {

/// The library's clock, in seconds: the time since 1970 plus the offset of `MockTime`, or the simulated time
/// while a simulation runs. Like all of this header, it may be called from any thread.
QZ_API double getCurrentTime();
/// The same clock in two parts. Only the whole seconds of the `MockTime` offset apply.
QZ_API void getCurrentTime(std::uint32_t& seconds, std::uint32_t& microseconds);
/// Microseconds since 1970, never simulated or offset.
QZ_API std::uint64_t getCurrentTimeInUs();

/// Starts a simulation if `QZ_SIMULATION` holds a positive whole number: time then runs that many times
/// faster, from about that many seconds. The variable is read once per process.
QZ_API void initSimulation();
/// How many times faster than real time the clock runs; 0 without a simulation.
QZ_API int getSimulationFactor();
/// The simulated time; 0 without a simulation.
QZ_API double getCurrentTimeSimul();
QZ_API void getCurrentTimeSimul(std::uint32_t& seconds, std::uint32_t& microseconds);

/// `time` broken down in the local time zone.
QZ_API std::tm localtime(std::time_t time);

/// Suspends the calling thread for real milliseconds.
QZ_API void sleep(int milliseconds);
/// The same for milliseconds of the library's clock, which are shorter in a simulation.
QZ_API void sleepAccel(int milliseconds);

/// Lets a test move the clock of the whole process forward. The offset is reset when the guard is made and
/// when it goes.
class QZ_API MockTime {
 public:
  MockTime();
  ~MockTime();
  MockTime(const MockTime&) = delete;
  MockTime& operator=(const MockTime&) = delete;

  static std::atomic<double>& CurrentTimeOffset();
  void FastForward(double seconds);
};

}  // namespace QZ
