/*
 * Starts children and reaps them through their process handles, which, unlike a pid, cannot come
 * to mean another process. Wait blocks its caller, while Watch hands the child to a single shared
 * thread that runs Finish: it waits, reaps and then notifies. A child's own lock may be held while
 * the watcher's is taken, as Reap does, so the watcher must never take a child's lock under its
 * own.
 */
#include "platform/child_process.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>
#include <unordered_map>

#include "platform/poller.h"
#include "platform/process.h"
#include "platform/thread.h"

namespace QZ::Platform {

/// Knows the children of this process, and reaps those that nobody waits for.
class ChildWatcher {
 public:
  /// Never destroyed: its thread runs until the process ends.
  static ChildWatcher& Instance() {
    static ChildWatcher* const instance = new ChildWatcher;
    return *instance;
  }

  void Remember(const std::shared_ptr<ChildProcess>& child) {
    const std::lock_guard lock(mutex_);
    byPid_[child->GetPid()] = child;
  }

  void Forget(int pid) {
    const std::lock_guard lock(mutex_);
    byPid_.erase(pid);
  }

  std::shared_ptr<ChildProcess> Find(int pid) {
    const std::lock_guard lock(mutex_);
    const auto found = byPid_.find(pid);
    return found == byPid_.end() ? nullptr : found->second.lock();
  }

  // The map's strong handle keeps the child alive until its end, even if the caller drops it. The
  // lock spans Add and the insertion, so that Take finds the entry even when the child has ended
  // already.
  void Watch(std::shared_ptr<ChildProcess> child) {
    const int handle = child->process_.handle.Get();
    const std::lock_guard lock(mutex_);
    if (!poller_) {
      poller_.emplace();
      std::thread(&ChildWatcher::Run, this).detach();
    }
    if (poller_->Add(handle, Interest::kRead, static_cast<uint64_t>(handle))) {
      byHandle_[handle] = std::move(child);
    } else {
      std::thread(&ChildProcess::Finish, std::move(child)).detach();  // The user is out of epoll watches.
    }
  }

 private:
  void Run() {
    nameCurrentThread("QZ children");
    for (;;) {
      // The handle from Take lasts until the end of this statement, and so through Finish.
      for (const PollEvent& event : poller_->Wait(kForever)) Take(static_cast<int>(event.token))->Finish();
    }
  }

  std::shared_ptr<ChildProcess> Take(int handle) {
    const std::lock_guard lock(mutex_);
    // The handle stays readable after the end, and is closed with the child, so the poller must
    // let go of it first.
    poller_->Remove(handle);
    return std::move(byHandle_.extract(handle).mapped());
  }

  std::mutex mutex_;
  std::unordered_map<int, std::weak_ptr<ChildProcess>> byPid_;
  std::unordered_map<int, std::shared_ptr<ChildProcess>> byHandle_;
  /// Made, with the thread, for the first child to watch.
  std::optional<Poller> poller_;
};

std::shared_ptr<ChildProcess> ChildProcess::Start(const SpawnOptions& options) {
  std::optional<Spawned> process = spawn(options);
  if (!process) return nullptr;
  auto child = std::make_shared<ChildProcess>(std::move(*process));
  ChildWatcher::Instance().Remember(child);
  return child;
}

std::shared_ptr<ChildProcess> ChildProcess::Find(int pid) { return ChildWatcher::Instance().Find(pid); }

std::optional<int> ChildProcess::GetExitCode() const {
  const std::lock_guard lock(mutex_);
  return exitCode_;
}

// Waits without the lock, so that Kill gets through meanwhile. Of several waiting threads the
// first to take the lock reaps, and the others read its result.
int ChildProcess::Wait() {
  while (!waitUntilReady(process_.handle.Get(), Interest::kRead, kForever)) std::this_thread::yield();
  const std::lock_guard lock(mutex_);
  if (!exitCode_) exitCode_ = Reap();
  return *exitCode_;
}

int ChildProcess::Reap() {
  constexpr int kSignalBase = 128;
  ChildWatcher::Instance().Forget(GetPid());  // While the pid cannot be anybody else's yet.

  siginfo_t end{};
  if (TEMP_FAILURE_RETRY(::waitid(P_PIDFD, static_cast<id_t>(process_.handle.Get()), &end, WEXITED)) != 0) {
    return killed_ ? kExitKilled : kExitUnknown;
  }
  const bool byKill = end.si_code != CLD_EXITED && end.si_status == SIGKILL;
  // Our kill may have come after the end, which then had another cause.
  if (!byKill || !killed_) memoryLimitKill_.reset();
  // The probe comes last because a true answer may use up one counted kill; it must not be asked
  // about an end that had another cause.
  if (byKill && !killed_ && memoryKillProbe_ && memoryKillProbe_()) memoryLimitKill_ = probedLimit_;
  if (end.si_code == CLD_EXITED) return end.si_status;
  // SIGTERM, 15, gives 143. SIGKILL gives 99 when it was ours or the memory limit's, and otherwise
  // 137.
  return byKill && (killed_ || memoryLimitKill_) ? kExitKilled : kSignalBase + end.si_status;
}

bool ChildProcess::Kill() {
  // Reap needs the same lock, so it cannot run between the signal and the note that it was ours.
  const std::lock_guard lock(mutex_);
  if (!killThrough(process_.handle)) return false;
  killed_ = true;
  return true;
}

bool ChildProcess::KillAtMemoryLimit(uint64_t limit) {
  const std::lock_guard lock(mutex_);
  // The first kill decides the cause: after a plain Kill no memory limit is recorded.
  if (killed_ || !killThrough(process_.handle)) return false;
  killed_ = true;
  memoryLimitKill_ = limit;
  return true;
}

void ChildProcess::SetMemoryKillProbe(std::function<bool()> probe, uint64_t limit) {
  const std::lock_guard lock(mutex_);
  memoryKillProbe_ = std::move(probe);
  probedLimit_ = limit;
}

std::optional<uint64_t> ChildProcess::GetMemoryLimitKill() const {
  const std::lock_guard lock(mutex_);
  // Until the reaping, the value is only a presumption that Reap may still drop.
  return exitCode_ ? memoryLimitKill_ : std::nullopt;
}

void ChildProcess::Watch(std::function<void()> onEnd) {
  // No lock: nobody looks at it before the watcher has the child, or cancels before this returns.
  onEnd_ = std::move(onEnd);
  ChildWatcher::Instance().Watch(shared_from_this());
}

void ChildProcess::CancelNotification() {
  const std::lock_guard lock(notificationMutex_);
  onEnd_ = nullptr;
}

void ChildProcess::Finish() {
  // Outside the notification lock, or CancelNotification would block until the process ends.
  Wait();
  const std::lock_guard lock(notificationMutex_);
  // Moved out first, so that a callback that cancels does not destroy the function it is running
  // in.
  if (const std::function<void()> onEnd = std::exchange(onEnd_, nullptr)) onEnd();
}

}  // namespace QZ::Platform
