#include "platform/process.h"

#include <malloc.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <map>

#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/kernel_text.h"
#include "platform/poller.h"
#include "platform/sanitizers.h"

namespace QZ::Platform {
namespace {

std::string procPath(int pid, std::string_view entry) {
  return std::string("/proc/").append(std::to_string(pid)).append("/").append(entry);
}

Descriptor openHandle(int pid) { return Descriptor(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))); }

bool hasEnded(const Descriptor& handle) { return waitUntilReady(handle.Get(), Interest::kRead, {}); }

std::optional<std::string> readProgramLink(const std::string& link) {
  constexpr std::string_view kDeleted = " (deleted)";
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(link.c_str(), buffer, sizeof buffer);
  if (length <= 0) return std::nullopt;
  std::string_view path(buffer, static_cast<size_t>(length));
  if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
  return std::string(path);
}

struct Lineage {
  int parent = 0;
  bool executed = true;
};

Lineage lineageOf(int pid) {
  constexpr size_t kParentField = 1;
  constexpr size_t kFlagsField = 6;
  constexpr uint64_t kForkedWithoutExec = 0x40;

  // The fields are counted from the end of the process's name, which may hold anything.
  const std::string status = readWholeFile(procPath(pid, "stat")).value_or("");
  const auto fields = splitFields(std::string_view(status).substr(status.rfind(')') + 1));
  if (fields.size() <= kFlagsField) return {};
  return {static_cast<int>(toNumber(fields[kParentField])),
          (toNumber(fields[kFlagsField]) & kForkedWithoutExec) == 0};
}

void appendListedChildren(int pid, std::vector<int>& pids) {
  for (const std::string& thread : listFolder(procPath(pid, "task"))) {
    const std::vector<int> children = readPids(procPath(pid, "task/" + thread + "/children"));
    pids.insert(pids.end(), children.begin(), children.end());
  }
}

std::multimap<int, int> scanChildrenByParent() {
  std::multimap<int, int> children;
  for (const std::string& entry : listFolder("/proc")) {
    if (const int pid = static_cast<int>(toNumber(entry))) children.emplace(lineageOf(pid).parent, pid);
  }
  return children;
}

}  // namespace

int ownPid() { return ::getpid(); }

int ownNiceValue() { return ::getpriority(PRIO_PROCESS, 0); }

std::string ownProgramFolder() {
  const std::string program = readProgramLink("/proc/self/exe").value_or("./");
  return program.substr(0, program.rfind('/'));
}

bool isRunning(int pid) {
  if (pid <= 0) return false;
  if (const Descriptor handle = openHandle(pid)) return !hasEnded(handle);
  // Being out of descriptors must not make a process look dead.
  const bool unknown = errno == EMFILE || errno == ENFILE || errno == ENOMEM;
  return unknown && (::kill(pid, 0) == 0 || errno == EPERM);
}

std::optional<std::string> programOf(int pid) {
  // A launch returns an instant before the kernel shows the child's new program.
  if (ChildProcess::Find(pid)) {
    while (isUnstartedChild(pid) && isRunning(pid)) ::sched_yield();
  }
  return readProgramLink(procPath(pid, "exe"));
}

std::optional<uint64_t> residentBytesOf(int pid) {
  const std::string pages = readWholeFile(procPath(pid, "statm")).value_or("");
  const auto fields = splitFields(pages);
  if (fields.size() < 2 || toNumber(fields[0]) == 0) return std::nullopt;
  return toNumber(fields[1]) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

void returnFreeMemory() {
  // A sanitizer's allocator keeps heaps of its own, and the system allocator's were never set up: trimming
  // them reads what is not there.
  if constexpr (!kUnderSanitizers) ::malloc_trim(0);
}

bool isUnstartedChild(int pid) {
  const Lineage lineage = lineageOf(pid);
  return !lineage.executed && lineage.parent == ownPid();
}

std::vector<int> withDescendants(std::vector<int> pids) {
  static const bool kernelListsChildren = isRegularFile("/proc/thread-self/children");
  if (pids.empty()) return pids;

  std::multimap<int, int> scanned;
  if (!kernelListsChildren) scanned = scanChildrenByParent();
  for (size_t i = 0; i < pids.size(); ++i) {
    if (kernelListsChildren) appendListedChildren(pids[i], pids);
    while (const auto child = scanned.extract(pids[i])) pids.push_back(child.mapped());
  }
  return pids;
}

bool killThrough(const Descriptor& handle) {
  return handle && !hasEnded(handle) &&
         ::syscall(SYS_pidfd_send_signal, handle.Get(), SIGKILL, nullptr, 0) == 0;
}

size_t killAndWait(const std::vector<int>& pids) {
  constexpr int kInitPid = 1;  // It ignores SIGKILL, so the wait would never end.
  std::vector<std::shared_ptr<ChildProcess>> children;
  std::vector<Descriptor> others;
  for (const int pid : pids) {
    if (pid <= kInitPid) continue;
    if (auto child = ChildProcess::Find(pid)) {
      if (child->Kill()) children.push_back(std::move(child));
    } else if (Descriptor handle = openHandle(pid); killThrough(handle)) {
      others.push_back(std::move(handle));
    }
  }
  for (const auto& child : children) child->Wait();
  for (const Descriptor& handle : others) waitUntilReady(handle.Get(), Interest::kRead, kForever);
  return children.size() + others.size();
}

}  // namespace QZ::Platform
