/*
 * Each query forwards to the Platform layer and turns its optional answer into a bool plus an
 * output argument.
 */
#include "system/processes.h"

#include "platform/process.h"
#include "system/process_priority.h"

namespace QZ {
namespace {

constexpr int kMebibyteShift = 20;

}  // namespace

bool isProcessAlive(int32_t pid) { return Platform::isRunning(pid); }

bool getProcessName(int32_t pid, std::string& name) {
  std::optional<std::string> program = Platform::programOf(pid);
  if (program) name = std::move(*program);
  return program.has_value();
}

// The list holds a single pid, so success is a count of exactly 1.
bool killProcess(int32_t pid) { return Platform::killAndWait({pid}) == 1; }

bool getProcessMemory(uint64_t& bytes) { return getProcessMemory(bytes, Platform::ownPid()); }

bool getProcessMemory(uint64_t& bytes, int32_t pid) {
  const std::optional<uint64_t> resident = Platform::residentBytesOf(pid);
  bytes = resident.value_or(0);
  return resident.has_value();
}

bool getProcessMemoryInMB(unsigned& megabytes, int32_t pid) {
  uint64_t bytes = 0;
  const bool known = getProcessMemory(bytes, pid);
  // Rounds down: 1,572,864 bytes give 1, and a process below 1,048,576 bytes gives 0 although the
  // result is true.
  megabytes = static_cast<unsigned>(bytes >> kMebibyteShift);
  return known;
}

uint32_t getProcessPriority() { return ProcessPriority::fromNiceValue(Platform::ownNiceValue()); }

}  // namespace QZ
