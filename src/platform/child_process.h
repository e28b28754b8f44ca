#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "platform/spawn.h"

namespace QZ::Platform {

/// A process that we started. Whoever starts one calls Wait or Watch, so that it is reaped; other children of
/// the program, and SIGCHLD, are left alone. Thread-safe.
class ChildProcess : public std::enable_shared_from_this<ChildProcess> {
 public:
  /// The exit code after Kill or a memory limit. Any other signal n gives 128 + n.
  static constexpr int kExitKilled = 99;
  /// The exit code when the program reaped our child before we could.
  static constexpr int kExitUnknown = 255;

  /// Null when the program cannot be started.
  static std::shared_ptr<ChildProcess> Start(const SpawnOptions& options);
  /// The child with that pid, unless it was reaped.
  static std::shared_ptr<ChildProcess> Find(int pid);

  explicit ChildProcess(Spawned process) : process_(std::move(process)) {}

  int GetPid() const { return process_.pid; }
  /// Nothing until the process has ended and was reaped.
  std::optional<int> GetExitCode() const;

  /// Waits for the end and gives the exit code.
  int Wait();
  /// Does not wait. False when the process has ended already or may not be signalled.
  bool Kill();
  /// `probe` is asked, after a SIGKILL that was not ours, whether a memory limit was the cause.
  void SetMemoryKillProbe(std::function<bool()> probe);

  /// Leaves the reaping to the one thread that watches all children, which then calls `onEnd`, if any. Call
  /// it once at most.
  void Watch(std::function<void()> onEnd);
  /// Afterwards `onEnd` is not running and will not be called. The child is still reaped.
  void CancelNotification();

 private:
  friend class ChildWatcher;

  int Reap();
  void Finish();

  const Spawned process_;

  mutable std::mutex mutex_;
  std::optional<int> exitCode_;
  bool killed_ = false;
  std::function<bool()> memoryKillProbe_;

  /// Held while `onEnd_` runs, which may itself cancel.
  std::recursive_mutex notificationMutex_;
  std::function<void()> onEnd_;
};

}  // namespace QZ::Platform
