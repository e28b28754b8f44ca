/*
 * Starts a hypervisor from the words of a start command, or only checks those words. ReadOptions
 * turns them into options_ and settings_, which the later steps share. A start that must run in
 * the background launches its own command line again and waits for a signal; the child takes the
 * other branch, listens, and signals its port or its exit code. The launcher then starts a further
 * process for links, if there are any. After listening, the process serves until a stop, whose
 * flags decide what happens to the pid file and whether the process stays.
 */
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <string>

#include <qz/core/clock.h>
#include <qz/core/environment.h>
#include <qz/core/file_io.h>
#include <qz/core/semaphore.h>
#include <qz/node/context.h>
#include <qz/system/process_sync.h>

#include "cli/commands.h"
#include "cli/stop_on_signals.h"
#include "cli/target.h"
#include "core/printable.h"
#include "core/revision.h"
#include "core/whole_number.h"
#include "hypervisor/client/console.h"
#include "hypervisor/hypervisor_impl.h"
#include "hypervisor/settings/hypervisor_settings_impl.h"
#include "log/log_settings.h"
#include "platform/descriptor.h"
#include "platform/file_system.h"
#include "platform/host_identity.h"
#include "system/command_line.h"
#include "system/network_information.h"
#include "system/temporary_folder.h"

namespace QZ {
namespace {

constexpr int kDefaultWebSocketPort = 2097;
/// With "-retry", how long a port that is still taken is waited for.
constexpr int kRetryAttempts = 300;
// One count serves both ports of a start, so 300 attempts of 1000 ms bound the whole wait, not the
// wait for each port.
constexpr int kRetryDelayMs = 1000;
/// How long a background child may take to report, beside its retries.
constexpr int kReportTimeoutMs = 30'000;
constexpr char kNullDevice[] = "/dev/null";

// Holds what steers the start itself; ports, addresses and the parent's pid go straight into
// settings_ instead.
struct StartOptions {
  /// A socket port or the path of a settings file.
  std::optional<std::string> subject;
  bool listenOnWebSocket = false;
  bool detach = false;
  bool retry = false;
  bool watchParent = false;
  std::string pidFile;
  // Set by "-o"; keeps Serve from sending the output to the null device afterwards.
  bool redirected = false;
  std::vector<HypervisorAddress> links;
};

// Good for a single Run or Check, because next_ moves through the words and is not set back.
class StartCommand {
 public:
  explicit StartCommand(const HypervisorCommandLine& line) : line_(line) {}

  /// What would end a start before it reads its settings file, checked with no effect beside the message.
  int Check() {
    // Has to precede ReadOptions, which would otherwise redirect this process's output on "-o".
    checkOnly_ = true;
    if (const int failure = ReadOptions()) return failure;
    // The path of a settings file gives -1 here, as does a missing subject, and so skips the
    // comparison of ports; LoadSettings compares them once the file is read.
    const int port = options_.subject ? parseStrictInt(*options_.subject) : -1;
    // For "start 2097 -listenOnWebSocket" no websocket port is given, so the default 2097 equals
    // the socket port and the start is refused.
    if (options_.listenOnWebSocket && port > 0 && port == GetWebSocketPort()) {
      printLine("ERROR: Same Socket and WebSocket port");
      return ExitCode::kSamePorts;
    }
    return ExitCode::kSuccess;
  }

  int Run() {
    // Tells a launcher that waits for us how we ended, should we end before we listen.
    const auto launcher = ProcessShmSync().CreateSignaler();
    const int exitCode = Start(*launcher);
    // A start that got as far as serving has already signalled success with its port, so for a
    // waiting launcher this matters when Start ended earlier; the 0 stands where the port would
    // be.
    launcher->SendSignal({static_cast<std::uint32_t>(exitCode), 0});
    return exitCode;
  }

 private:
  int Start(ProcessSync::Signaler& launcher) {
    if (const int failure = ReadOptions()) return failure;
    const bool inBackground = options_.detach || options_.watchParent;
    // The child is launched with the same words, "-detach" included, so without the test for
    // isBackgroundChild_ it would launch yet another child.
    return inBackground && !isBackgroundChild_ ? StartInBackground() : StartHere(launcher);
  }

  int ReadOptions();
  int ReadAddress(void (HypervisorSettingsImpl::*set)(std::string), const std::string& option, int exitCode);
  int CheckPrivateIP() const;
  int ReadLinks();
  // Moves next_ on even when no word is left, which is why the loop in ReadOptions tests with "<"
  // and not for equality.
  std::string TakeWord() { return line_.GetArg(next_++); }

  int StartInBackground() const;
  void LaunchLinkProcess(std::uint32_t port, int timeoutMs) const;

  int StartHere(ProcessSync::Signaler& launcher);
  int LoadSettings(Context& context);
  int Serve(HypervisorImpl& hypervisor, std::uint32_t port, ProcessSync::Signaler& launcher);
  bool OpenWebSocketPort(HypervisorImpl& hypervisor);
  bool WriteShellFile(std::uint32_t port) const;
  /// After a failure to listen: pauses, and says whether to try again.
  bool MayRetry();
  int GetWebSocketPort() const {
    return settings_->webSocketPort == HypervisorSettingsImpl::kNoPort ? kDefaultWebSocketPort
                                                                       : settings_->webSocketPort;
  }

  // Only a reference: the command line must outlive this object.
  const HypervisorCommandLine& line_;
  const bool isBackgroundChild_ = parseWholeNumber<std::uint32_t>(getEnvAsString(kDetachSeedVariable)) != 0;
  // Word 0 is the command itself.
  std::size_t next_ = 1;
  bool checkOnly_ = false;
  StartOptions options_;
  std::shared_ptr<HypervisorSettingsImpl> settings_ = std::make_shared<HypervisorSettingsImpl>();
  // Shared by the waits for the socket port and the websocket port.
  int failedAttempts_ = 0;
  // What Run returned; StartHere reads it after Serve to decide about the pid file and the
  // process.
  std::uint32_t stopFlags_ = 0;
};

int StartCommand::ReadOptions() {
  // Reported only after all words are read, so a failing option takes precedence, and only the
  // first stray word is named.
  std::optional<std::string> strayWord;
  int failure = ExitCode::kSuccess;
  while (!failure && next_ < line_.GetArgCount()) {
    // Must be taken before TakeWord moves next_.
    const bool first = next_ == 1;
    const std::string word = TakeWord();
    if (word == "-listenOnWebSocket") {
      options_.listenOnWebSocket = true;
      // The port is optional, so the next word is looked at before it is taken.
      // "-listenOnWebSocket 2100" sets 2100, while in "-listenOnWebSocket -detach" the second word
      // gives -1 and is left for the next round.
      if (parseStrictInt(line_.GetArg(next_)) != -1) settings_->webSocketPort = parseStrictInt(TakeWord());
    } else if (word == "-detach") {
      options_.detach = true;
    } else if (word == "-retry") {
      options_.retry = true;
    } else if (word == "-parentPid") {
      options_.watchParent = true;
      settings_->parentPid = line_.GetArgAsInt(next_++);
    } else if (word == "-p") {
      options_.pidFile = TakeWord();
    } else if (word == "-o") {
      options_.redirected = true;
      const std::string path = TakeWord();
      if (!checkOnly_ && !redirectOutput(path)) failure = ExitCode::kOutputFile;
    } else if (word == "-privateIP") {
      failure = ReadAddress(&HypervisorSettingsImpl::SetPrivateIP, word, ExitCode::kWrongPrivateIP);
      if (!failure) failure = CheckPrivateIP();
    } else if (word == "-publicAddress") {
      failure = ReadAddress(&HypervisorSettingsImpl::SetPublicAddress, word, ExitCode::kEmptyPublicAddress);
    } else if (word == "-linkWith") {
      failure = ReadLinks();
    } else if (first) {
      // Tested after the options, so in "start -detach 2096" the first word is an option and 2096
      // counts as a stray word.
      options_.subject = word;
    } else if (!strayWord) {
      strayWord = word;
    }
  }
  if (failure || !strayWord) return failure;
  printErrorLine(fmt::format(
      "ERROR: Unexpected word '{}': only the first word after start is the socket port or settings file, the "
      "others are options",
      printable(*strayWord)));
  return ExitCode::kUnexpectedWord;
}

int StartCommand::ReadAddress(void (HypervisorSettingsImpl::*set)(std::string), const std::string& option,
                              int exitCode) {
  const std::string address = TakeWord();
  if (address.empty()) {
    // Drops the dash, so "-privateIP" is reported as "privateIP is empty".
    printLine(fmt::format("ERROR: {} is empty", option.substr(1)));
    return exitCode;
  }
  (*settings_.*set)(address);
  return ExitCode::kSuccess;
}

/// Others reach us at the private address, so one that names no host would fail only when they try, and far
/// from its cause.
int StartCommand::CheckPrivateIP() const {
  if (Platform::isResolvable(settings_->privateIP)) return ExitCode::kSuccess;
  printLine(fmt::format("ERROR: privateIP '{}' is neither an IP address nor a host name that resolves",
                        printable(settings_->privateIP)));
  return ExitCode::kWrongPrivateIP;
}

int StartCommand::ReadLinks() {
  const HostPortList list = parseHostPortList(line_, next_);
  options_.links.insert(options_.links.end(), list.addresses.begin(), list.addresses.end());
  // Links are made by the launcher once the child has reported its port, so a start with links has
  // to go through StartInBackground.
  options_.detach = true;
  // The loop in ReadOptions goes on with the word after the list.
  next_ = list.end;
  return list.exitCode;
}

int StartCommand::StartInBackground() const {
  // With "-retry" this is 30,000 + 300 * 1000 = 330,000 ms, so that a child still waiting for its
  // port is not given up early.
  const int timeoutMs = kReportTimeoutMs + (options_.retry ? kRetryAttempts * kRetryDelayMs : 0);
  // A detached child gets none of our output, but what it writes before it listens is kept for us, so that a
  // failure reads as it would in the foreground. Without a file to keep it in, the child starts all the same.
  const std::string childOutput = options_.detach ? Platform::createPrivateFile(getTemporaryFolder()) : "";
  const ProcessSync::Signal report =
      ProcessShmSync()
          .LaunchAndWait(line_.GetCommandLine(), childOutput, /*noWindow=*/options_.detach, /*detached=*/true,
                         timeoutMs)
          .signal;
  if (!childOutput.empty()) {
    if (report.status != ExitCode::kSuccess) print(Platform::readWholeFile(childOutput).value_or(""));
    std::remove(childOutput.c_str());
  }
  // The value is the port that Serve signalled. How the linking ends does not change the exit code
  // of the start.
  if (report.status == ExitCode::kSuccess && !options_.links.empty())
    LaunchLinkProcess(report.value, timeoutMs);
  return static_cast<int>(report.status);
}

/// Linking may outlast our patience, so it runs as a process of its own, which goes on without us.
void StartCommand::LaunchLinkProcess(std::uint32_t port, int timeoutMs) const {
  std::vector<std::string> words = {line_.GetProgramPath(), "-q", "link", std::to_string(port)};
  for (const HypervisorAddress& address : options_.links) words.push_back(address.ToString());
  words.insert(words.end(), {"-maxTries", std::to_string(line_.GetMaxTries())});
  if (!line_.GetDeployCanary().empty()) words.insert(words.end(), {"-deployCanary", line_.GetDeployCanary()});
  ProcessShmSync().LaunchAndWait(joinCommandLine(words), "", /*noWindow=*/true, /*detached=*/true, timeoutMs);
}

int StartCommand::StartHere(ProcessSync::Signaler& launcher) {
  StopOnSignals signals;
  printLine(fmt::format("Build revision {}", kBuildRevision));
  // Each client takes one, and the usual soft limit is only 1024.
  Platform::raiseDescriptorLimit();
  Context context;
  context.RegisterErrors(printAnswer);
  if (const int failure = LoadSettings(context)) return failure;

  std::optional<HypervisorImpl> hypervisor;
  std::uint32_t port = 0;
  // Each attempt builds a new HypervisorImpl; emplace destroys the failed one first. The context
  // is declared earlier because the hypervisor uses it and must be destroyed before it.
  while (failed(hypervisor.emplace(*context.GetImpl(), settings_).GetPort(port))) {
    if (!MayRetry()) return ExitCode::kCannotListen;
  }
  // Before the pid file is written, so that a signal never leaves it behind.
  signals.Serve(settings_->sslForSocket ? fmt::format("https://{}:{}", settings_->privateIP, port)
                                        : localAddress(static_cast<int>(port)));
  const std::string& pidFile = options_.pidFile;
  if (!pidFile.empty() && !writeFile(pidFile, StringView(std::to_string(getPid())))) {
    printLine("Impossible to write pid file " + pidFile);
    return ExitCode::kPidFile;
  }
  const int exitCode = Serve(*hypervisor, port, launcher);
  signals.Ignore();
  // Destroyed here and not at the end of the scope, since the wait below may keep this function
  // from ever returning.
  hypervisor.reset();

  // On a restart the file stays, because restartAnew reads the pid from it and then renames it.
  const bool keepsPidFile = pidFile.empty() || (stopFlags_ & kStopForRestart);
  if (stopFlags_ & StopOptions::kMaintainProcess) {
    // The removal below is not reached in this case, so the path is handed over here.
    signals.ExitRemoving(keepsPidFile ? "" : pidFile);
    // Nothing else can reach this temporary semaphore to signal it, so the thread stays here until
    // the process is ended.
    Semaphore().Wait();
  }
  if (!keepsPidFile) std::remove(pidFile.c_str());
  return exitCode;
}

int StartCommand::LoadSettings(Context& context) {
  if (const auto& subject = options_.subject) {
    // Any whole number counts as a port, so a settings file named "2096" has to be given as
    // "./2096".
    if (const int port = parseStrictInt(*subject); port != -1) {
      settings_->socketPort = port;
    } else if (settings_->LoadFromFile(*subject, context.GetImpl().get())) {
      printLine(fmt::format("Using HypervisorSettings file '{}'", *subject));
    } else {
      return ExitCode::kInvalidSettings;
    }
  }
  if (settings_->HasLogger() && IsLogProviderUnset()) SetLogProvider(LogProvider::kHypervisor);

  if (const auto addresses = getIPAddresses(/*all=*/true);
      settings_->privateIP.empty() && addresses.size() > 1) {
    printLine(
        fmt::format("Several IP addresses are available. The first one has been chosen ({}).\n"
                    "If this is not the expected one you should specify a private IP inside the "
                    "HypervisorSettings file using the key 'privateIP'",
                    addresses.front()));
  }
  // Repeats the test in Check, now that a settings file may have set either port. A socket port of
  // 0 is let through.
  if (options_.listenOnWebSocket && settings_->socketPort != 0 &&
      settings_->socketPort == GetWebSocketPort()) {
    printLine("ERROR: Same Socket and WebSocket port");
    return ExitCode::kSamePorts;
  }
  return ExitCode::kSuccess;
}

int StartCommand::Serve(HypervisorImpl& hypervisor, std::uint32_t port, ProcessSync::Signaler& launcher) {
  hypervisor.SetPresetName(line_.GetCommandLine());
  printLine(fmt::format("Listening on socket port '{}'", port));
  if (options_.listenOnWebSocket && !OpenWebSocketPort(hypervisor)) return ExitCode::kCannotListen;
  if (!WriteShellFile(port)) return ExitCode::kShellFile;
  // The launcher kept our output only to show why we might fail; a detached hypervisor has none.
  if (isBackgroundChild_ && options_.detach && !options_.redirected) redirectOutput(kNullDevice);
  // Comes after everything that can still fail, so that success means both ports and the shell
  // file are ready. It also follows the redirection, because the launcher deletes the file with
  // our output once it has this signal.
  launcher.SendSignal({ExitCode::kSuccess, port});
  stopFlags_ = hypervisor.Run();
  return ExitCode::kSuccess;
}

bool StartCommand::OpenWebSocketPort(HypervisorImpl& hypervisor) {
  std::uint32_t port = 0;
  // Goes on with the count of the socket port: after 100 failures there, 199 pauses are left here.
  while (failed(hypervisor.ListenOnWebSocket(port))) {
    if (!MayRetry()) return false;
  }
  printLine(fmt::format("Listening on websocket port '{}'", port));
  if (!settings_->vmWebSocketURL.empty())
    printLine(fmt::format("Hypervisor websocket URL '{}'", settings_->vmWebSocketURL));
  return true;
}

/// For a test environment: a script that points its shell at this hypervisor, and stops it on exit.
bool StartCommand::WriteShellFile(std::uint32_t port) const {
  // No script is wanted then, which is no failure.
  if (!isEnvSet("YRL_QTE_TMP")) return true;
  constexpr int kAttempts = 99;
  constexpr int kPauseMs = 100;
  const std::string path = getEnvAsString("YRL_QTE_TMP") + "/qz.sh";
  // Takes effect in the shell that sources it. With port 2096 its exit runs "QZHypervisor stop
  // 2096 -waitProcesses", and a stop that fails makes the shell exit with 1.
  const std::string script = fmt::format(
      "export QZ_HYPERVISOR_PORT={0}\n"
      "export QZ_HYPERVISOR_WEBPORT={1}\n"
      "trap \"QZHypervisor stop {0} -waitProcesses || exit 1\" EXIT",
      port, GetWebSocketPort());
  // Gives up after 99 pauses of 100 ms, about 10 seconds.
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (writeFile(path, StringView(script))) return true;
    sleep(kPauseMs);
  }
  std::fprintf(stderr, "Impossible to write file: %s\n", path.c_str());
  return false;
}

bool StartCommand::MayRetry() {
  // Without "-retry" the first failure is final. With it, the 300th failure gives up after 299
  // pauses, which fits into the time that StartInBackground adds for retries.
  if (!options_.retry || ++failedAttempts_ >= kRetryAttempts) return false;
  sleep(kRetryDelayMs);
  return true;
}

}  // namespace

int commandStart(const HypervisorCommandLine& line) { return StartCommand(line).Run(); }

// Works on an object of its own, so a later commandStart with the same line reads the words
// afresh.
int checkStartArguments(const HypervisorCommandLine& line) { return StartCommand(line).Check(); }

}  // namespace QZ
