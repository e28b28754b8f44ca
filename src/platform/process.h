#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/descriptor.h"

// Any process of the machine. One that has ended counts as gone, reaped or not.

namespace QZ::Platform {

int ownPid();
/// The nice value that children of the calling thread inherit.
int ownNiceValue();
/// The folder of the running program, without a final "/".
std::string ownProgramFolder();

bool isRunning(int pid);
/// The program's path, even when that file was deleted since.
std::optional<std::string> programOf(int pid);
std::optional<uint64_t> residentBytesOf(int pid);
/// Gives the pages that the allocator keeps free back to the system, which it does not do by itself for
/// those below the top of its heaps: after a burst, a quiet process would go on holding them.
void returnFreeMemory();

/// True for a child of ours that has not started its program yet, and so still shows our memory and name.
bool isUnstartedChild(int pid);
/// The given processes and all their descendants.
std::vector<int> withDescendants(std::vector<int> pids);

/// Sends SIGKILL through a pidfd. False when the process has ended already or may not be signalled.
bool killThrough(const Descriptor& handle);
/// Kills the processes, waits for their ends and tells how many there were. Those that are a ChildProcess
/// learn that it was us.
size_t killAndWait(const std::vector<int>& pids);

}  // namespace QZ::Platform
