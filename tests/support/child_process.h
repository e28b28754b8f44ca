#pragma once

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/wait.h"

namespace QZ::Testing {

using Arguments = std::vector<std::string>;
using Variables = std::map<std::string, std::string>;

/// A program started by a test, with its standard output and error captured together. It runs in a process
/// group of its own, which is killed at the end of the scope. A sanitizer's report in its output fails the
/// test. Shares no code with the library's launcher, so it can be used to test that.
class ChildProcess {
 public:
  /// `command[0]` is searched on PATH; `variables` are added to our own. Throws when nothing can be started.
  explicit ChildProcess(const Arguments& command, const Variables& variables = {});
  ~ChildProcess();

  int Pid() const { return pid_; }
  void Signal(int signal = SIGKILL) const;

  void WriteLine(const std::string& line);
  void CloseInput();

  /// The next line of output, without its line feed. Nullopt at the end of the output or after `limit`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds limit = kPatience);
  /// Waits until the output holds `text` anywhere.
  [[nodiscard]] bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit = kPatience);
  /// Everything printed so far; complete once `Wait` has returned an exit code.
  std::string Output();

  /// The exit code, 128 + n after signal n, or kStillRunning after `limit`.
  int Wait(std::chrono::milliseconds limit = kPatience);
  static constexpr int kStillRunning = -1;

 private:
  void Capture();
  bool Drain();

  int pid_ = 0;
  int inputFd_ = -1;
  int outputFd_ = -1;
  int stopFd_ = -1;

  std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::size_t nextLine_ = 0;
  bool outputEnded_ = false;
  std::thread capture_;
};

struct Outcome {
  int exitCode;
  std::string output;
};

/// Runs a program to its end.
Outcome run(const Arguments& command, const Variables& variables = {});

/// The command that runs this very program as the role `name`:
///
///     QZ_ROLE(Greeter) { std::puts(arguments[0].c_str()); return 0; }
///     EXPECT_EQ(run(role("Greeter", {"hi"})).output, "hi\n");
Arguments role(const std::string& name, const Arguments& arguments = {});

/// For main(): plays the role that the command line asks for, if any, and returns its exit code.
std::optional<int> runRoleIfAsked(int argc, char** argv);

bool registerRole(const char* name, int (*body)(const Arguments&));

}  // namespace QZ::Testing

/// Defines what a child process does; the body sees `arguments` and returns the exit code. Its standard
/// output is line-buffered. Names are shared by the whole program.
#define QZ_ROLE(name)                                                                  \
  static int playRole##name(const ::QZ::Testing::Arguments&);                          \
  static const bool kRole##name = ::QZ::Testing::registerRole(#name, &playRole##name); \
  static int playRole##name([[maybe_unused]] const ::QZ::Testing::Arguments& arguments)
