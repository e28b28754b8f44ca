/*
 * Reports figures of the machine and the calling thread, taken from the Platform layer. Memory and
 * storage share one helper that turns an optional capacity into two outputs and a bool, with
 * zeroes on failure. Disk traffic alone keeps state between calls: the last reading, shared by all
 * threads of the process.
 */
#include "system/system_information.h"

#include <mutex>

#include "platform/file_system.h"
#include "platform/machine.h"
#include "platform/thread.h"

namespace QZ {
namespace {

constexpr int kMebibyteShift = 20;

bool report(const std::optional<Platform::Capacity>& capacity, uint64_t& available, uint64_t& total) {
  available = capacity ? capacity->available : 0;
  total = capacity ? capacity->total : 0;
  return capacity.has_value();
}

}  // namespace

int32_t getCPUid() { return Platform::currentProcessor(); }

int32_t getTid() { return Platform::currentThreadId(); }

bool getPhysicalMemory(uint64_t& available, uint64_t& total) {
  return report(Platform::physicalMemory(), available, total);
}

bool getPhysicalMemoryInMB(unsigned& available, unsigned& total) {
  uint64_t availableBytes = 0;
  uint64_t totalBytes = 0;
  const bool known = getPhysicalMemory(availableBytes, totalBytes);
  // Rounds down: 1,048,575 bytes give 0.
  available = static_cast<unsigned>(availableBytes >> kMebibyteShift);
  total = static_cast<unsigned>(totalBytes >> kMebibyteShift);
  return known;
}

bool getStorageSpace(uint64_t& free, uint64_t& total) { return getStorageSpace(".", free, total); }

bool getStorageSpace(const std::string& path, uint64_t& free, uint64_t& total) {
  return report(Platform::storageSpace(path), free, total);
}

bool getFileIOBytes(uint32_t& read, uint32_t& written) {
  static std::mutex mutex;
  static Platform::DiskTraffic previous;

  // Covers the reading as well as the update of `previous`, or two threads could count the same
  // traffic twice or subtract a newer reading from an older one.
  const std::lock_guard lock(mutex);
  const std::optional<Platform::DiskTraffic> current = Platform::diskTraffic();
  // The cast keeps the low 32 bits, so 5 GiB of reads are reported as 1 GiB.
  read = current ? static_cast<uint32_t>(current->bytesRead - previous.bytesRead) : 0;
  written = current ? static_cast<uint32_t>(current->bytesWritten - previous.bytesWritten) : 0;
  previous = current.value_or(Platform::DiskTraffic{});
  return current.has_value();
}

std::string getSysname() { return "Linux"; }

std::string getUsername() { return Platform::userName(); }

std::string formatSystemError(const char* operation, int code) {
  // Fetched before the text is built, since an allocation could overwrite the thread's last error.
  const std::error_code error =
      code == 0 ? Platform::lastError() : std::error_code(code, std::generic_category());
  return std::string(operation) + " failed with error " + std::to_string(error.value()) + ": " +
         error.message();
}

}  // namespace QZ
