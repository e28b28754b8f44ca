#pragma once

#include <mutex>
#include <string>
#include <thread>

namespace QZ {

/// Lets SIGINT, SIGTERM and SIGHUP end a hypervisor that runs in the foreground as its "stop" command would:
/// the plain stop, in good order, after which the start command removes its pid file.
///
/// The handlers only pass the signal to a thread of this object, which does the rest.
class StopOnSignals {
 public:
  /// Until `Serve`, a signal ends the process at once, as it would have without us: nothing was written yet.
  StopOnSignals();
  ~StopOnSignals();
  StopOnSignals(const StopOnSignals&) = delete;
  StopOnSignals& operator=(const StopOnSignals&) = delete;

  /// From now on a signal asks the hypervisor at `address` for the plain stop.
  void Serve(std::string address);
  /// The hypervisor has ended: signals change nothing any more.
  void Ignore();
  /// For a process kept alive after its hypervisor: a signal removes `pidFile`, when not empty, and ends it.
  void ExitRemoving(std::string pidFile);

 private:
  enum class Mode { kExit, kStop, kIgnore, kExitRemoving, kFinished };

  void Watch();
  void React(int signal);
  void SetMode(Mode mode, std::string subject = {});

  int pipe_[2] = {-1, -1};
  std::mutex mutex_;
  Mode mode_ = Mode::kExit;
  /// The hypervisor's address, or the pid file, by the mode.
  std::string subject_;
  std::thread watcher_;
};

}  // namespace QZ
