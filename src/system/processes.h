#pragma once

#include <cstdint>
#include <string>

// Queries on any process of the machine, by its id. A process that has ended but was not reaped yet counts as
// gone, and so do the ids 0 and below.

namespace QZ {

bool isProcessAlive(int32_t pid);

/// The full path of the process's program, unchanged when that file is replaced or deleted. On failure `name`
/// is left alone.
bool getProcessName(int32_t pid, std::string& name);

/// Kills the process and waits for its end; a child of ours then reports exit code 99. False, at once, when
/// it was not running or we may not signal it.
bool killProcess(int32_t pid);

/// Resident memory of this process, or of `pid`; 0 on failure.
bool getProcessMemory(uint64_t& bytes);
bool getProcessMemory(uint64_t& bytes, int32_t pid);
bool getProcessMemoryInMB(unsigned& megabytes, int32_t pid);

/// The ProcessPriority that our nice value amounts to.
uint32_t getProcessPriority();

}  // namespace QZ
