/*
 * Starts programs with posix_spawn, collects their output and lets a test play a child itself. A
 * capture thread moves what arrives in the pipe to `output_` under `mutex_` and signals
 * `changed_`, on which ReadLine and WaitForOutput wait. Wait only looks at the child's end; the
 * destructor alone reaps it, so the pid stays valid until then. Roles register themselves before
 * main, which must pass its arguments to runRoleIfAsked so that a child started with `role` finds
 * its body.
 */
#include "support/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "support/locations.h"

namespace QZ::Testing {
namespace {

constexpr std::string_view kRoleOption = "--role";

// A static inside a function, because QZ_ROLE registers from initializers in other source files,
// which may run before any global map of this one was constructed.
std::map<std::string, int (*)(const Arguments&)>& roles() {
  static std::map<std::string, int (*)(const Arguments&)> all;
  return all;
}

Arguments environmentWith(const Variables& variables) {
  Arguments entries;
  for (const auto& [name, value] : variables) entries.push_back(name + "=" + value);
  for (char** entry = environ; *entry; ++entry) {
    const std::string text = *entry;
    // An inherited entry is left out when `variables` sets the same name, so the child cannot see
    // both values.
    if (!variables.contains(text.substr(0, text.find('=')))) entries.push_back(text);
  }
  return entries;
}

// The pointers borrow from `texts`, which must outlive them. The null at the end is how the spawn
// call finds the length.
std::vector<char*> pointersTo(const Arguments& texts) {
  std::vector<char*> pointers;
  for (const auto& text : texts) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

int spawn(const Arguments& command, const Variables& variables, int input, int output, int& pid) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, input, STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  // With no group named, the child leads a new one whose id is its own pid. That is why the
  // destructor can kill the group as `-pid_`.
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);

  const Arguments environment = environmentWith(variables);
  const int error = posix_spawnp(&pid, command.at(0).c_str(), &actions, &attributes,
                                 pointersTo(command).data(), pointersTo(environment).data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  return error;
}

bool holdsSanitizerReport(const std::string& output) {
  return output.find("Sanitizer: ") != std::string::npos ||
         output.find(": runtime error: ") != std::string::npos;
}

}  // namespace

ChildProcess::ChildProcess(const Arguments& command, const Variables& variables) {
  // The input is a socket so that writing to a dead child raises no SIGPIPE.
  int input[2];
  int output[2];
  // Close-on-exec keeps these ends out of other children. One that held the write end would keep
  // this output from ever ending. The copies that the child gets as its standard streams are not
  // affected.
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0 || pipe2(output, O_CLOEXEC) != 0) {
    throw std::system_error(errno, std::generic_category(), "pipe");
  }
  const int error = spawn(command, variables, input[0], output[1], pid_);
  // The child has its own copies now. While we held the write end too, reading would never reach
  // the end.
  close(input[0]);
  close(output[1]);
  inputFd_ = input[1];
  outputFd_ = output[0];
  if (error != 0) {
    close(inputFd_);
    close(outputFd_);
    throw std::system_error(error, std::generic_category(), command[0]);
  }
  // Drain reads until nothing is left while it holds `mutex_`; a blocking read would keep every
  // reader waiting there.
  fcntl(outputFd_, F_SETFL, O_NONBLOCK);
  stopFd_ = eventfd(0, EFD_CLOEXEC);
  capture_ = std::thread([this] { Capture(); });
}

ChildProcess::~ChildProcess() {
  // The child is reaped only here, so until now its pid cannot have been given to anyone else.
  kill(-pid_, SIGKILL);
  // Reaches the child even if it has moved to another process group.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  // The pipe may stay open in a descendant that left the group, so the capture thread is told to
  // stop rather than left to wait for the end.
  eventfd_write(stopFd_, 1);
  capture_.join();
  Drain();
  CloseInput();
  close(outputFd_);
  close(stopFd_);

  if (holdsSanitizerReport(output_)) {
    ADD_FAILURE() << "Process " << pid_ << " has a sanitizer's report:\n" << output_;
  } else if (testing::Test::HasFailure() && !output_.empty()) {
    std::printf("Output of process %d:\n%.8000s\n", pid_, output_.c_str());
  }
}

void ChildProcess::Signal(int signal) const {
  if (kill(pid_, signal) != 0 || signal != SIGSTOP) return;
  // On a busy machine its threads run on until the one that was signalled gets its turn.
  siginfo_t change{};
  // WNOWAIT leaves the child unreaped for the destructor, and WEXITED ends the wait if it died
  // instead of stopping.
  while (waitid(P_PID, static_cast<id_t>(pid_), &change, WSTOPPED | WEXITED | WNOWAIT) != 0 &&
         errno == EINTR) {
  }
}

void ChildProcess::WriteLine(const std::string& line) {
  const std::string text = line + "\n";
  send(inputFd_, text.data(), text.size(), MSG_NOSIGNAL);
}

void ChildProcess::CloseInput() {
  if (inputFd_ >= 0) close(inputFd_);
  // Makes a second call harmless, such as the destructor's after a test closed the input; the
  // number may belong to another file by then.
  inputFd_ = -1;
}

std::optional<std::string> ChildProcess::ReadLine(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit,
                    [&] { return outputEnded_ || output_.find('\n', nextLine_) != std::string::npos; });
  // After "a\nbc" the first call returns "a" and moves `nextLine_` to 2. The next finds no line
  // feed and returns nullopt, even at the end of the output; "bc" shows only in Output.
  const std::size_t end = output_.find('\n', nextLine_);
  if (end == std::string::npos) return std::nullopt;
  std::string line = output_.substr(nextLine_, end - nextLine_);
  nextLine_ = end + 1;
  return line;
}

bool ChildProcess::WaitForOutput(const std::string& text, std::chrono::milliseconds limit) {
  // Searches from the start, whatever ReadLine has already taken.
  const auto found = [&] { return output_.find(text) != std::string::npos; };
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, limit, [&] { return outputEnded_ || found(); });
  return found();
}

std::string ChildProcess::Output() {
  // Fetches what a child that just ended left in the pipe. It locks `mutex_` itself, so it has to
  // come before the lock below.
  Drain();
  std::lock_guard lock(mutex_);
  return output_;
}

int ChildProcess::Wait(std::chrono::milliseconds limit) {
  siginfo_t info{};
  const auto ended = [&] {
    // While the child runs, the call succeeds too but leaves `si_pid` at 0. WNOWAIT lets Wait be
    // called again.
    return waitid(P_PID, pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid_;
  };
  if (!waitUntil(ended, limit)) return kStillRunning;
  // A child killed by SIGKILL, signal 9, gives 137.
  return info.si_code == CLD_EXITED ? info.si_status : 128 + info.si_status;
}

void ChildProcess::Capture() {
  pollfd waited[] = {{outputFd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  while (Drain() && waited[1].revents == 0) poll(waited, 2, -1);
}

/// Takes what the pipe holds now; false once it has ended.
bool ChildProcess::Drain() {
  std::lock_guard lock(mutex_);
  char buffer[4096];
  ssize_t count = 0;
  while ((count = read(outputFd_, buffer, sizeof buffer)) > 0) output_.append(buffer, count);
  // Zero means that all writers have closed the pipe; an empty pipe that is still open gives -1.
  outputEnded_ = count == 0;
  changed_.notify_all();
  return !outputEnded_;
}

Outcome run(const Arguments& command, const Variables& variables) {
  ChildProcess child(command, variables);
  // A program that reads its input sees the end at once instead of waiting.
  child.CloseInput();
  const int exitCode = child.Wait(2 * kPatience);
  return {exitCode, child.Output()};
}

Arguments role(const std::string& name, const Arguments& arguments) {
  Arguments command = {ownProgram(), std::string(kRoleOption), name};
  command.insert(command.end(), arguments.begin(), arguments.end());
  return command;
}

std::optional<int> runRoleIfAsked(int argc, char** argv) {
  if (argc < 3 || argv[1] != kRoleOption) return std::nullopt;
  // Output to a pipe is otherwise buffered in blocks, and a test waiting in ReadLine would not see
  // a line until much later.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  return roles().at(argv[2])(Arguments(argv + 3, argv + argc));
}

bool registerRole(const char* name, int (*body)(const Arguments&)) {
  // An exception from a static initializer ends the program, so a duplicate name shows at the
  // first start.
  if (!roles().emplace(name, body).second) throw std::logic_error(std::string("Two roles are named ") + name);
  return true;
}

}  // namespace QZ::Testing
