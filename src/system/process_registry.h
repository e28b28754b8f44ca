#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "system/launch_trace.h"
#include "system/process_priority.h"

namespace QZ {

class Boxing;
namespace Platform {
class ChildProcess;
}

/// The bits of a launch's flags. They travel in messages and settings.
namespace LaunchFlag {
inline constexpr uint32_t kShowWindow = 0x01;          ///< No effect.
inline constexpr uint32_t kRespawn = 0x02;             ///< For whoever handles the exit.
inline constexpr uint32_t kNoWindow = 0x04;            ///< A session of its own, and none of our output.
inline constexpr uint32_t kWait = 0x08;                ///< Launch returns the exit code.
inline constexpr uint32_t kElasticScalability = 0x10;  ///< For whoever handles the exit.
inline constexpr uint32_t kInternalsBox = 0x20;        ///< For the hypervisor, which chooses the box.
}  // namespace LaunchFlag

/// The exit code of a launch whose program could not be started.
inline constexpr int32_t kExitNotStarted = 127;
/// The exit code of a process that we, or a memory limit, ended. Any other signal n gives 128 + n.
inline constexpr int32_t kExitKilled = 99;

/// Receives the JSON text {"_":"processEnd","data":id}, to post it to an engine. Runs on the one thread that
/// watches all children, so it must not block.
using ProcessEndSink = std::function<void(const std::string& message)>;

struct LaunchRequest {
  /// Split by splitCommandLine. A program without "/" is searched on PATH, then beside the running program.
  std::string commandLine;
  /// The file that output and errors are appended to; empty for none.
  std::string redirectFile;
  uint32_t flags = 0;
  uint32_t priority = ProcessPriority::kNormal;
  /// Added to our own variables, replacing those of the same name.
  std::map<std::string, std::string> environment;
  /// Without one, a process that is not waited for runs on unregistered and untraced.
  ProcessEndSink onEnd;
  Boxing* box = nullptr;
  /// A session, and so a process group, of its own, which shares our output: the signals that a terminal
  /// sends to its foreground, such as Ctrl-C's, then reach us alone, and we decide when it ends.
  bool ownSession = false;
  /// Receives the pid as soon as it is known, for another thread to read during a waited launch.
  std::atomic<int>* pidOut = nullptr;
  LaunchTracer tracer;
};

struct LaunchResult {
  /// Why the redirect file or the box failed. Empty for a program that is missing or cannot be run.
  std::string message;
  int32_t pid = 0;
  /// kExitNotStarted without a process, the exit code of a waited launch, 0 otherwise.
  int32_t rc = 0;
  /// Without a process, the errno that tells why the program could not be found or run.
  int startError = 0;

  int32_t GetExitCode() const { return rc; }
  int32_t GetPid() const { return pid; }
};

/// The record of a registered process.
struct LaunchedProcess : LaunchDescription {
  /// Known once the process has ended.
  int32_t exitCode = 0;
  /// In bytes: the memory limit that the process was killed at, when that ended it.
  std::optional<uint64_t> killedAtMemoryLimit;
  /// Null without a tracer. Whoever handles the exit ends it.
  std::shared_ptr<LaunchTrace> trace;
};

/// The program that the first word of a command line names, as Launch finds it: a path as it stands, else the
/// first on PATH, else the one beside the running program. Empty when there is none.
std::string findProgram(const std::string& name);

/// What a user is told when a launch started no process and gave no message: the command line, and then why
/// its program, as findProgram looked for it, could not be run. `startError` is that of the LaunchResult.
std::string describeUnstartedProgram(const std::string& commandLine, int startError);

/// Starts processes and keeps track of those that run on. Every child is reaped, registered or not.
/// Thread-safe.
class ProcessRegistry {
 public:
  ProcessRegistry() = default;
  /// Releases the registered processes, which run on.
  ~ProcessRegistry();

  LaunchResult Launch(const LaunchRequest& request);

  /// Takes out the record that a "processEnd" names. Nothing, and no effect, unless `id` is that of a process
  /// of this registry that has ended. Ids are never 0, and unique among all registries.
  std::optional<LaunchedProcess> TakeEnded(uint64_t id);

  /// Kills the registered process with that pid, unless it has ended. False when there was nothing to kill.
  bool Kill(int32_t pid);

  /// Forgets every process, after ending it if `kill`. No sink is called, or still running, afterwards.
  void ReleaseAll(bool kill);

  /// A process counts until its record is taken out or released.
  size_t Count() const;
  bool IsEmpty() const;
  std::vector<int32_t> GetPids() const;

 private:
  struct Entry {
    LaunchedProcess record;
    std::shared_ptr<Platform::ChildProcess> child;
  };

  void Register(Entry entry, ProcessEndSink onEnd);

  mutable std::mutex mutex_;
  std::map<uint64_t, Entry> processes_;
};

}  // namespace QZ
