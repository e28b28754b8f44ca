#pragma once

#include <cstdint>
#include <string>

// Figures of the machine. Nothing here throws; a function that gives false leaves 0 in its outputs.

namespace QZ {

/// The processor that runs the calling thread at this moment.
int32_t getCPUid();
/// The system's id of the calling thread.
int32_t getTid();

bool getPhysicalMemory(uint64_t& available, uint64_t& total);
bool getPhysicalMemoryInMB(unsigned& available, unsigned& total);

/// The bytes that we may still use, and all bytes, of the file system of the current folder or of `path`.
bool getStorageSpace(uint64_t& free, uint64_t& total);
bool getStorageSpace(const std::string& path, uint64_t& free, uint64_t& total);
/// The bytes that the machine read from and wrote to its disks since this process last asked, modulo 2^32.
bool getFileIOBytes(uint32_t& read, uint32_t& written);

/// "Linux".
std::string getSysname();
/// The name of the user that the process runs as; the number when it has none.
std::string getUsername();

/// "<operation> failed with error <code>: <the system's text>". Code 0 stands for the thread's last error.
std::string formatSystemError(const char* operation, int code = 0);

}  // namespace QZ
