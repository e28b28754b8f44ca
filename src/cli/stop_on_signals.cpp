#include "cli/stop_on_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "hypervisor/client/requests.h"
#include "platform/thread.h"

namespace QZ {
namespace {

constexpr std::array kStopSignals = {SIGINT, SIGTERM, SIGHUP};
/// What ends the watcher; no signal has this number.
constexpr unsigned char kFinish = 0;
/// The exit code of a process that a signal ended.
constexpr int kSignalledExitBase = 128;

/// Where the handlers write; set before any of them is installed.
int signalPipe = -1;

void passOn(int signal) {
  const int saved = errno;
  const auto byte = static_cast<unsigned char>(signal);
  // A full pipe already holds a signal for the watcher, which is all that one more would tell it.
  [[maybe_unused]] const ssize_t written = write(signalPipe, &byte, 1);
  errno = saved;
}

/// The actions that the handlers replaced, given back at the end.
std::array<struct sigaction, kStopSignals.size()> replaced{};
std::array<bool, kStopSignals.size()> installed{};

/// Leaves alone a signal that was ignored when we started, as under nohup: whoever ignored it meant it.
void installHandlers() {
  struct sigaction action {};
  action.sa_handler = passOn;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (sigaction(kStopSignals[i], nullptr, &replaced[i]) != 0 || replaced[i].sa_handler == SIG_IGN) continue;
    installed[i] = sigaction(kStopSignals[i], &action, nullptr) == 0;
  }
}

void restoreHandlers() {
  for (std::size_t i = 0; i < kStopSignals.size(); ++i) {
    if (std::exchange(installed[i], false)) sigaction(kStopSignals[i], &replaced[i], nullptr);
  }
}

}  // namespace

StopOnSignals::StopOnSignals() {
  if (pipe2(pipe_, O_CLOEXEC) != 0) return;
  signalPipe = pipe_[1];
  watcher_ = std::thread([this] { Watch(); });
  installHandlers();
}

StopOnSignals::~StopOnSignals() {
  if (!watcher_.joinable()) return;
  restoreHandlers();
  SetMode(Mode::kFinished);
  const unsigned char finish = kFinish;
  [[maybe_unused]] const ssize_t written = write(pipe_[1], &finish, 1);
  watcher_.join();
  close(pipe_[0]);
  close(pipe_[1]);
}

void StopOnSignals::Serve(std::string address) { SetMode(Mode::kStop, std::move(address)); }

void StopOnSignals::Ignore() { SetMode(Mode::kIgnore); }

void StopOnSignals::ExitRemoving(std::string pidFile) { SetMode(Mode::kExitRemoving, std::move(pidFile)); }

void StopOnSignals::SetMode(Mode mode, std::string subject) {
  const std::lock_guard lock(mutex_);
  mode_ = mode;
  subject_ = std::move(subject);
}

void StopOnSignals::Watch() {
  Platform::nameCurrentThread("QZ signals");
  for (;;) {
    unsigned char signal = kFinish;
    const ssize_t count = read(pipe_[0], &signal, 1);
    if (count < 0 && errno == EINTR) continue;
    {
      const std::lock_guard lock(mutex_);
      if (count != 1 || mode_ == Mode::kFinished) return;
    }
    if (signal != kFinish) React(signal);
  }
}

void StopOnSignals::React(int signal) {
  Mode mode;
  std::string subject;
  {
    const std::lock_guard lock(mutex_);
    mode = mode_;
    subject = subject_;
  }
  switch (mode) {
    case Mode::kStop:
      // Not under the lock: the hypervisor's end, which this waits for, calls `Ignore`.
      sendStopRequest(subject, {}, Errors::kSilent);
      return;
    case Mode::kExitRemoving:
      if (!subject.empty()) std::remove(subject.c_str());
      [[fallthrough]];
    case Mode::kExit:
      std::_Exit(kSignalledExitBase + signal);
    case Mode::kIgnore:
    case Mode::kFinished:
      return;
  }
}

}  // namespace QZ
