#pragma once

#include <cstdint>
#include <optional>
#include <string>

// The kernel's figures for the whole machine.

namespace QZ::Platform {

/// Since boot, summed over the processors, in units of 10 ms. Waiting for I/O counts as idle.
struct ProcessorTimes {
  uint64_t idle = 0;
  uint64_t total = 0;
};

struct Capacity {
  uint64_t available = 0;
  uint64_t total = 0;
};

/// Since boot.
struct DiskTraffic {
  uint64_t bytesRead = 0;
  uint64_t bytesWritten = 0;
};

std::optional<ProcessorTimes> processorTimes();
/// The tasks that are running or ready to; 0 when unknown.
uint64_t runnableTasks();
std::optional<Capacity> physicalMemory();
/// Of the file system that holds `path`.
std::optional<Capacity> storageSpace(const std::string& path);
std::optional<DiskTraffic> diskTraffic();

/// The effective user's name, or number when it has none.
std::string userName();

}  // namespace QZ::Platform
