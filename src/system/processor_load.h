#pragma once

#include <cstdint>

// The arithmetic behind Cpu. Times are what passed between two measures.

namespace QZ {

/// In 0..1.
double busyFraction(uint64_t idle, uint64_t total);

/// Blends one more sample into a load average. Tasks that wait for a processor count from the third on.
double nextLoadAverage(double average, double busy, uint64_t runnableTasks, unsigned cores);

}  // namespace QZ
