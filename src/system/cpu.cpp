#include <algorithm>
#include <thread>

#include <qz/system/cpu.h>

#include "platform/machine.h"
#include "system/processor_load.h"

namespace QZ {
namespace {

// In units of 10 ms, summed over the processors.
constexpr uint64_t kMinBusyInterval = 10;
constexpr uint64_t kMinLoadInterval = 5000;

/// The kernel's counters may step back a little, since it can only guess the time spent waiting for I/O.
uint64_t excess(uint64_t value, uint64_t base) { return value > base ? value - base : 0; }

}  // namespace

double busyFraction(uint64_t idle, uint64_t total) {
  return idle < total ? static_cast<double>(total - idle) / static_cast<double>(total) : 0;
}

double nextLoadAverage(double average, double busy, uint64_t runnableTasks, unsigned cores) {
  constexpr uint64_t kHarmlessQueue = 2;
  constexpr double kSampleWeight = 0.08;
  const double sample = busy + static_cast<double>(excess(runnableTasks, cores + kHarmlessQueue)) / cores;
  return kSampleWeight * sample + (1 - kSampleWeight) * average;
}

Cpu::Cpu() { GetValue(); }

unsigned Cpu::GetNbCores() { return std::max(std::thread::hardware_concurrency(), 1U); }

double Cpu::GetValue() {
  const auto [idle, total] = Platform::processorTimes().value_or(Platform::ProcessorTimes{});
  const uint64_t elapsed = excess(total, busy_.total);
  if (elapsed >= kMinBusyInterval)
    busy_ = {idle, total, 100 * busyFraction(excess(idle, busy_.idle), elapsed)};
  return busy_.result;
}

double Cpu::GetLoadAverage() {
  const auto [idle, total] = Platform::processorTimes().value_or(Platform::ProcessorTimes{});
  const uint64_t elapsed = excess(total, load_.total);
  if (load_.total == 0 || elapsed >= kMinLoadInterval) {
    const double busy = busyFraction(excess(idle, load_.idle), elapsed);
    load_ = {idle, total, nextLoadAverage(load_.result, busy, Platform::runnableTasks(), GetNbCores())};
  }
  return load_.result;
}

}  // namespace QZ
