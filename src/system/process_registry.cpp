/*
 * Starts programs and keeps records of those that run on in the background. Launch starts the
 * child, in its box if it has one, and then either waits for the exit code, registers the child so
 * that its end is reported by id, or merely has it watched. Whoever receives such a report calls
 * TakeEnded with the id to fetch the record; ReleaseAll drops what is left. One mutex guards the
 * map of records, and waiting for a child or cancelling its notification happens outside it.
 */
#include "system/process_registry.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <qz/core/environment.h>
#include <qz/system/paths.h>

#include "platform/child_process.h"
#include "platform/file_system.h"
#include "platform/process.h"
#include "system/boxing.h"
#include "system/command_line.h"

namespace QZ {
namespace {

using Platform::ChildProcess;

static_assert(kExitKilled == ChildProcess::kExitKilled);

std::vector<std::string> environmentWith(const std::map<std::string, std::string>& added) {
  std::vector<std::string> entries = Platform::currentEnvironment();
  if (added.empty()) return entries;
  // The old entries go first, since a name that appears twice would leave it to the child which
  // value it sees. The name is the text before "=", so "PATH=/bin" is matched as "PATH".
  std::erase_if(entries,
                [&](const std::string& entry) { return added.contains(entry.substr(0, entry.find('='))); });
  for (const auto& [name, value] : added) entries.emplace_back(name).append("=").append(value);
  return entries;
}

/// `controlGroups` are the entrances of the child's box. Without a child, either `message` or `startError`
/// tells why.
std::shared_ptr<ChildProcess> startProcess(const LaunchRequest& request,
                                           std::vector<std::string> controlGroups, std::string& message,
                                           int& startError) {
  Platform::SpawnOptions options;
  const bool noWindow = (request.flags & LaunchFlag::kNoWindow) != 0;
  options.newSession = noWindow || request.ownSession;
  if (!request.redirectFile.empty()) {
    options.output = Platform::openOutputFile(request.redirectFile);
    if (!options.output) {
      message = "can't create the redirect output filename '" + request.redirectFile + "'";
      return nullptr;
    }
  } else if (noWindow) {
    options.output = Platform::openNullOutput();
  }

  options.arguments = splitCommandLine(request.commandLine);
  options.program = options.arguments.empty() ? std::string() : findProgram(options.arguments.front());
  // An empty command line ends like a program that was not found: ENOENT and no message.
  if (options.program.empty()) {
    startError = ENOENT;
    return nullptr;
  }

  options.environment = environmentWith(request.environment);
  if (const std::optional<int> niceValue = ProcessPriority::toNiceValue(request.priority)) {
    // An unprivileged process may raise its nice value but not lower it: launched from nice 15, a
    // below-normal child gets 15, not 10.
    options.niceValue = std::max(*niceValue, Platform::ownNiceValue());
  }
  options.controlGroups = std::move(controlGroups);
  std::shared_ptr<ChildProcess> child = ChildProcess::Start(options);
  // errno has to be read before a further call can overwrite it.
  if (!child) startError = errno;
  return child;
}

/// A file of that name in a folder of PATH, which findProgram passed over since it may not be executed.
std::optional<std::string> findUnexecutableOnPath(const std::string& name) {
  for (const StringView folder : Paths(getEnvAsString("PATH"), ':')) {
    std::string candidate = folder.ToString() + "/" + name;
    if (Platform::isRegularFile(candidate.c_str())) return candidate;
  }
  return std::nullopt;
}

/// Why the system did not run a program that was named by its path.
std::string describeUnrunnable(const std::string& path, int startError) {
  // Asked first, because running a folder fails with EACCES, which would be reported below as a
  // file that is not executable.
  if (Platform::isFolder(path.c_str())) return path + " is a folder, not a program";
  // The file is checked as well, since ENOENT also comes for a script whose interpreter is
  // missing; that case falls through to the system's own error text.
  if (startError == ENOENT && !Platform::isRegularFile(path.c_str())) return "There is no such file: " + path;
  if (startError == EACCES) return "The file " + path + " is not executable";
  return "The system could not run " + path + ": " + std::strerror(startError);
}

LaunchedProcess startRecord(const LaunchRequest& request, int32_t pid) {
  LaunchedProcess record{
      {request.commandLine, pid, request.redirectFile, request.flags, request.box != nullptr}};
  if (request.tracer) record.trace = request.tracer(record);
  return record;
}

}  // namespace

std::string findProgram(const std::string& name) {
  if (name.find('/') != name.npos) return name;
  for (const StringView folder : Paths(getEnvAsString("PATH"), ':')) {
    std::string candidate = folder.ToString() + "/" + name;
    if (Platform::isExecutableFile(candidate.c_str())) return candidate;
  }
  std::string sibling = Platform::ownProgramFolder() + "/" + name;
  return Platform::isExecutableFile(sibling.c_str()) ? sibling : std::string();
}

std::string describeUnstartedProgram(const std::string& commandLine, int startError) {
  const std::vector<std::string> words = splitCommandLine(commandLine);
  const std::string program = words.empty() ? std::string() : words.front();
  std::string why;
  if (program.find('/') != std::string::npos) {
    why = describeUnrunnable(program, startError);
  } else if (const std::string found = findProgram(program); !found.empty()) {
    why = describeUnrunnable(found, startError);  // Beside the running program, or it changed meanwhile.
  } else if (const std::optional<std::string> unexecutable = findUnexecutableOnPath(program)) {
    why = "It was found in the $PATH as " + *unexecutable + ", which is not executable";
  } else {
    why = "It was not found in the $PATH: " + getEnvAsString("PATH");
  }
  return "can't execute '" + commandLine + "'\n" + why;
}

ProcessRegistry::~ProcessRegistry() { ReleaseAll(false); }

LaunchResult ProcessRegistry::Launch(const LaunchRequest& request) {
  LaunchResult result;
  // Made before the start, because the child needs the entrances of its box while it is being
  // spawned.
  ProcessGroup::Entry entry = request.box ? request.box->PrepareEntry() : ProcessGroup::Entry();
  const std::shared_ptr<ChildProcess> child =
      startProcess(request, entry.entrances, result.message, result.startError);
  if (child && request.box) request.box->AssignProcess(child, std::move(entry), result.message);
  result.pid = child ? child->GetPid() : 0;
  if (request.pidOut) request.pidOut->store(result.pid);

  if (!child) {
    result.rc = kExitNotStarted;
  } else if (request.flags & LaunchFlag::kWait) {
    // Waiting takes precedence over onEnd: such a process is never registered, so Kill and
    // ReleaseAll do not reach it.
    const LaunchedProcess record = startRecord(request, result.pid);
    result.rc = child->Wait();
    if (record.trace) record.trace->End(result.rc);
  } else if (request.onEnd) {
    Register({startRecord(request, result.pid), child}, request.onEnd);
  } else {
    child->Watch(nullptr);
  }
  return result;
}

void ProcessRegistry::Register(Entry entry, ProcessEndSink onEnd) {
  static std::atomic<uint64_t> lastId{0};
  const uint64_t id = ++lastId;

  // Under the lock, so that whoever learns of an early end finds the record.
  const std::lock_guard lock(mutex_);
  entry.child->Watch(
      [id, onEnd = std::move(onEnd)] { onEnd(R"({"_":"processEnd","data":)" + std::to_string(id) + "}"); });
  processes_.emplace(id, std::move(entry));
}

std::optional<LaunchedProcess> ProcessRegistry::TakeEnded(uint64_t id) {
  std::unique_lock lock(mutex_);
  const auto found = processes_.find(id);
  if (found == processes_.end()) return std::nullopt;
  const std::optional<int> exitCode = found->second.child->GetExitCode();
  if (!exitCode) return std::nullopt;
  // Taking the node out under the lock gives the record to one caller only; a second call with the
  // same id finds nothing. The lock is released before the cancellation, which can wait for a
  // sink, and that sink may itself need this registry.
  Entry entry = std::move(processes_.extract(found).mapped());
  lock.unlock();

  // The sink may not have returned yet, and ReleaseAll can no longer wait for it.
  entry.child->CancelNotification();
  entry.record.exitCode = *exitCode;
  entry.record.killedAtMemoryLimit = entry.child->GetMemoryLimitKill();
  return std::move(entry.record);
}

bool ProcessRegistry::Kill(int32_t pid) {
  std::shared_ptr<ChildProcess> child;
  {
    const std::lock_guard lock(mutex_);
    const auto found =
        std::ranges::find_if(processes_, [&](const auto& entry) { return entry.second.record.pid == pid; });
    // The shared pointer keeps the child alive if another thread takes out the record once the
    // lock is gone.
    if (found != processes_.end()) child = found->second.child;
  }
  return child && child->Kill();  // Through its handle, which no other process can have taken over.
}

void ProcessRegistry::ReleaseAll(bool kill) {
  std::map<uint64_t, Entry> released;
  {
    const std::lock_guard lock(mutex_);
    // The swap takes all records in one step, so a TakeEnded that comes later finds nothing, and
    // notifications are cancelled without holding the lock.
    released.swap(processes_);
  }

  std::vector<const Entry*> dying;
  for (const auto& [id, entry] : released) {
    entry.child->CancelNotification();
    // All are killed before the first is waited for, so they end side by side. One that Kill
    // reports as not killed is not waited for. The pointers stay valid because `released` no
    // longer changes.
    if (kill && entry.child->Kill()) dying.push_back(&entry);
  }
  for (const Entry* entry : dying) {
    const int exitCode = entry->child->Wait();
    if (entry->record.trace) entry->record.trace->End(exitCode);
  }
}

size_t ProcessRegistry::Count() const {
  const std::lock_guard lock(mutex_);
  return processes_.size();
}

bool ProcessRegistry::IsEmpty() const { return Count() == 0; }

std::vector<int32_t> ProcessRegistry::GetPids() const {
  const std::lock_guard lock(mutex_);
  std::vector<int32_t> pids;
  pids.reserve(processes_.size());
  // In the order of the ids, including processes that have ended but whose record was not taken
  // yet.
  for (const auto& [id, entry] : processes_) pids.push_back(entry.record.pid);
  return pids;
}

}  // namespace QZ
