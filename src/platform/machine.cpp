#include "platform/machine.h"

#include <pwd.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "platform/file_system.h"
#include "platform/kernel_text.h"

namespace QZ::Platform {
namespace {

constexpr uint64_t kKibibyte = 1024;

}  // namespace

std::optional<ProcessorTimes> processorTimes() {
  // The guest times that follow are part of the user times already.
  enum Field { kUser = 1, kNice, kSystem, kIdle, kIoWait, kIrq, kSoftIrq, kSteal };
  constexpr uint64_t kUnitsPerSecond = 100;

  const std::string text = readWholeFile("/proc/stat").value_or("");
  const auto fields = splitFields(std::string_view(text).substr(0, text.find('\n')));
  if (fields.size() <= kSteal) return std::nullopt;

  const uint64_t idle = toNumber(fields[kIdle]) + toNumber(fields[kIoWait]);
  uint64_t total = 0;
  for (size_t field = kUser; field <= kSteal; ++field) total += toNumber(fields[field]);
  const auto ticksPerSecond = static_cast<uint64_t>(::sysconf(_SC_CLK_TCK));
  return ProcessorTimes{idle * kUnitsPerSecond / ticksPerSecond, total * kUnitsPerSecond / ticksPerSecond};
}

uint64_t runnableTasks() {
  return numberAfter(readWholeFile("/proc/stat").value_or(""), "procs_running").value_or(0);
}

std::optional<Capacity> physicalMemory() {
  const std::string text = readWholeFile("/proc/meminfo").value_or("");
  const std::optional<uint64_t> available = numberAfter(text, "MemAvailable:");
  const std::optional<uint64_t> total = numberAfter(text, "MemTotal:");
  if (!available || !total) return std::nullopt;
  return Capacity{*available * kKibibyte, *total * kKibibyte};
}

std::optional<Capacity> storageSpace(const std::string& path) {
  struct statvfs space {};
  if (::statvfs(path.c_str(), &space) != 0) return std::nullopt;
  return Capacity{space.f_bavail * space.f_frsize, space.f_blocks * space.f_frsize};
}

std::optional<DiskTraffic> diskTraffic() {
  const std::string text = readWholeFile("/proc/vmstat").value_or("");
  const std::optional<uint64_t> read = numberAfter(text, "pgpgin");
  const std::optional<uint64_t> written = numberAfter(text, "pgpgout");
  if (!read || !written) return std::nullopt;
  return DiskTraffic{*read * kKibibyte, *written * kKibibyte};
}

std::string userName() {
  passwd entry{};
  passwd* found = nullptr;
  char buffer[16 * 1024];
  ::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found);
  return found ? found->pw_name : std::to_string(::geteuid());
}

}  // namespace QZ::Platform
