#include "platform/spawn.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <memory>

// posix_spawn can neither set a nice value nor enter a control group before the program runs, so we do what
// it does: a clone that borrows our memory, while the calling thread waits, until it has executed the
// program. This is the C library's own name for clone; sanitizers intercept the other and take it for a fork.
extern "C" int __clone(int (*body)(void*), void* stack, int flags, void* argument, ...);  // NOLINT

// Code that runs in the clone shares our heap, locks and sanitizer state. It makes raw system calls only.
#define QZ_RUNS_IN_CLONE __attribute__((no_sanitize("address", "thread", "undefined")))

namespace QZ::Platform {
namespace {

constexpr char kNullDevice[] = "/dev/null";
constexpr size_t kCloneStackSize = 64 * 1024;
constexpr long kFirstPrivateDescriptor = 3;

/// SpawnOptions as plain data.
struct Plan {
  const char* program;
  const char* const* arguments;
  const char* const* environment;
  const char* const* controlGroups;
  long output;
  bool newSession;
  bool setNice;
  long niceValue;
  long descriptorLimit;
  /// The child's own limits on descriptors; null keeps ours.
  const rlimit* childLimits;
  /// Set by the clone: the errno of the step that failed, 0 when the program runs.
  int error;
};

QZ_RUNS_IN_CLONE void resetSignals() {
  const uint64_t defaultAction[4] = {};  // The kernel's struct sigaction.
  const uint64_t noSignals = 0;
  for (long signal = 1; signal < NSIG; ++signal) {
    ::syscall(SYS_rt_sigaction, signal, defaultAction, nullptr, sizeof noSignals);
  }
  ::syscall(SYS_rt_sigprocmask, SIG_SETMASK, &noSignals, nullptr, sizeof noSignals);
}

QZ_RUNS_IN_CLONE void enterControlGroups(const char* const* files) {
  for (; *files; ++files) {
    const long file = ::syscall(SYS_openat, AT_FDCWD, *files, O_WRONLY | O_CLOEXEC);
    if (file >= 0) ::syscall(SYS_write, file, "0", 1L);
  }
}

/// The source may be the target already, when we ourselves run without that standard descriptor.
QZ_RUNS_IN_CLONE bool install(long source, long target) {
  if (source == target) return ::syscall(SYS_fcntl, target, F_SETFD, 0L) == 0;
  return ::syscall(SYS_dup3, source, target, 0L) == target;
}

QZ_RUNS_IN_CLONE bool arrangeDescriptors(const Plan& plan) {
  if (plan.output >= 0 && !(install(plan.output, STDOUT_FILENO) && install(plan.output, STDERR_FILENO)))
    return false;
  if (::syscall(SYS_close_range, kFirstPrivateDescriptor, ~0U, 0L) != 0) {
    for (long fd = kFirstPrivateDescriptor; fd < plan.descriptorLimit; ++fd) ::syscall(SYS_close, fd);
  }
  ::syscall(SYS_close, STDIN_FILENO);
  return ::syscall(SYS_openat, AT_FDCWD, kNullDevice, O_RDONLY) == STDIN_FILENO;
}

QZ_RUNS_IN_CLONE int becomeProgram(void* argument) {
  Plan& plan = *static_cast<Plan*>(argument);
  if (arrangeDescriptors(plan)) {
    enterControlGroups(plan.controlGroups);
    if (plan.newSession) ::syscall(SYS_setsid);
    if (plan.setNice) ::syscall(SYS_setpriority, PRIO_PROCESS, 0L, plan.niceValue);
    if (plan.childLimits) ::syscall(SYS_prlimit64, 0L, RLIMIT_NOFILE, plan.childLimits, nullptr);
    resetSignals();
    ::syscall(SYS_execve, plan.program, plan.arguments, plan.environment);
  }
  // The clone has the calling thread's errno, which that thread, suspended meanwhile, reads only afterwards.
  plan.error = errno != 0 ? errno : ENOEXEC;
  return 1;
}

std::vector<const char*> nullTerminated(const std::vector<std::string>& texts) {
  std::vector<const char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (const std::string& text : texts) pointers.push_back(text.c_str());
  pointers.push_back(nullptr);
  return pointers;
}

std::optional<rlimit> originalLimits() {
  const std::optional<uint64_t> soft = originalDescriptorLimit();
  rlimit limits{};
  if (!soft || ::getrlimit(RLIMIT_NOFILE, &limits) != 0) return std::nullopt;
  limits.rlim_cur = *soft;
  return limits;
}

/// Signals stay blocked meanwhile, so that none of our handlers ever runs in the clone.
Spawned runClone(Plan& plan) {
  const auto stack = std::make_unique_for_overwrite<char[]>(kCloneStackSize);
  sigset_t all;
  sigset_t previous;
  ::sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &previous);
  int handle = -1;
  const int pid = __clone(becomeProgram, stack.get() + kCloneStackSize,
                          CLONE_VM | CLONE_VFORK | CLONE_PIDFD | SIGCHLD, &plan, &handle);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return {pid, Descriptor(pid > 0 ? handle : -1)};
}

}  // namespace

std::optional<Spawned> spawn(const SpawnOptions& options) {
  const std::vector<const char*> arguments = nullTerminated(options.arguments);
  const std::vector<const char*> environment = nullTerminated(options.environment);
  const std::vector<const char*> controlGroups = nullTerminated(options.controlGroups);
  const std::optional<rlimit> childLimits = originalLimits();
  Plan plan{.program = options.program.c_str(),
            .arguments = arguments.data(),
            .environment = environment.data(),
            .controlGroups = controlGroups.data(),
            .output = options.output.Get(),
            .newSession = options.newSession,
            .setNice = options.niceValue.has_value(),
            .niceValue = options.niceValue.value_or(0),
            .descriptorLimit = ::sysconf(_SC_OPEN_MAX),
            .childLimits = childLimits ? &*childLimits : nullptr,
            .error = 0};

  Spawned child = runClone(plan);
  if (child.pid < 0) return std::nullopt;
  if (plan.error != 0) {
    TEMP_FAILURE_RETRY(::waitpid(child.pid, nullptr, 0));
    errno = plan.error;
    return std::nullopt;
  }
  return child;
}

Descriptor openOutputFile(const std::string& path) {
  // Opening a pipe that nobody reads must fail, not hang; the child then writes the usual, blocking way.
  Descriptor file(
      ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
  if (file) ::fcntl(file.Get(), F_SETFL, O_APPEND);
  return file;
}

Descriptor openNullOutput() { return Descriptor(::open(kNullDevice, O_WRONLY | O_CLOEXEC)); }

std::vector<std::string> currentEnvironment() {
  std::vector<std::string> entries;
  for (char** entry = environ; entry && *entry; ++entry) entries.emplace_back(*entry);
  return entries;
}

}  // namespace QZ::Platform
