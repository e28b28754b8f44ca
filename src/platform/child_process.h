#pragma once

#include <cstdint>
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

  /// Null when the program cannot be started; errno then tells why.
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
  /// Kill, for passing a memory limit of `limit` bytes.
  bool KillAtMemoryLimit(uint64_t limit);
  /// `probe` is asked, after a SIGKILL that was not ours, whether the kernel killed it at its memory limit of
  /// `limit` bytes.
  void SetMemoryKillProbe(std::function<bool()> probe, uint64_t limit);
  /// In bytes, once the process has ended: the memory limit that it was killed at, when that ended it.
  std::optional<uint64_t> GetMemoryLimitKill() const;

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
  uint64_t probedLimit_ = 0;
  std::optional<uint64_t> memoryLimitKill_;

  /// Held while `onEnd_` runs, which may itself cancel.
  std::recursive_mutex notificationMutex_;
  std::function<void()> onEnd_;
};

}  // namespace QZ::Platform
