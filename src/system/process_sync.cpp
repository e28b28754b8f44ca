/*
 * Starts a program and lets it send one signal, a status and a value, back to its launcher.
 * LaunchAndWait has the derived class prepare a meeting point, passes its seed to the child in an
 * environment variable and, for a detached child, polls until the signal or the time-out comes.
 * The child's Signaler reads the seed and delivers over the same channel, a file in the temporary
 * folder or a shared mapping. PrepareLaunch must come before polling, since it sets what
 * PollSignal looks at.
 */
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>

#include <qz/core/binary_reader.h>
#include <qz/core/binary_writer.h>
#include <qz/core/clock.h>
#include <qz/core/cuid.h>
#include <qz/core/environment.h>
#include <qz/core/file_io.h>
#include <qz/system/files.h>
#include <qz/system/process_sync.h>

#include "core/whole_number.h"
#include "system/process_registry.h"
#include "system/temporary_folder.h"

namespace QZ {
namespace {

using Signal = ProcessSync::Signal;

constexpr char kSeedVariable[] = "QZRUN_DETACH_SEED";
constexpr int kPollPeriodMs = 10;

const std::string& inheritedSeed() {
  // Read once and never freed, so that it still exists for code that runs during static
  // destruction.
  static const std::string* const seed = new std::string(getEnvAsString(kSeedVariable));
  return *seed;
}

/// Delivers one signal, at the latest when it is destroyed.
class SingleSignaler final : public ProcessSync::Signaler {
 public:
  explicit SingleSignaler(std::function<void(const Signal&)> deliver) : deliver_(std::move(deliver)) {}

  ~SingleSignaler() override {
    try {
      SendSignal({ProcessSync::kStatusAbandoned, 0});
    } catch (const std::exception&) {
      // Nobody is left to tell; the launcher runs into its time-out.
    }
  }

  void SendSignal(const Signal& signal) override {
    // The exchange empties deliver_ before the call, so only the first signal goes out: after a
    // real one, even if its delivery threw, the destructor's abandoned status is dropped.
    if (const auto deliver = std::exchange(deliver_, nullptr)) deliver(signal);
  }

 private:
  std::function<void(const Signal&)> deliver_;
};

std::string rendezvousPath(const std::string& seed) { return getTemporaryFolder() + "/QZFSSync_" + seed; }

void signalThroughFile(const std::string& seed, const Signal& signal) {
  // The seed comes from the environment, and must not lead out of the temporary folder.
  if (seed.empty() || seed.find('/') != seed.npos) return;

  // The rename makes the file appear complete or not at all.
  const std::string path = rendezvousPath(seed);
  const std::string draft = path + ".tmp";
  BinaryWriter writer;
  if (succeeded(writer.WriteUint32(signal.status)) && succeeded(writer.WriteUint32(signal.value)) &&
      writeFile(draft, writer.CreateBinary())) {
    std::filesystem::rename(draft, path);
  } else {
    std::remove(draft.c_str());
  }
}

/// The layout of the mapping.
struct SharedSignal {
  std::atomic<uint32_t> ready;
  std::atomic<uint32_t> status;
  std::atomic<uint32_t> value;
};
static_assert(sizeof(SharedSignal) == 12);

void signalThroughMapping(const std::string& seedText, const Signal& signal) {
  const auto seed = parseWholeNumber<uint32_t>(seedText);
  if (seed == 0) return;

  FileMapping mapping;
  auto* shared = static_cast<SharedSignal*>(mapping.Open(seed));
  // Descendants inherit the variable, and by then its seed may name a mapping of another kind.
  if (mapping.GetSize() != sizeof(SharedSignal)) return;
  shared->status = signal.status;
  shared->value = signal.value;
  // Set last: with the default sequentially consistent order, a reader that sees 1 also sees the
  // status and value stored before it.
  shared->ready = 1;
}

}  // namespace

ProcessSync::Signaler::~Signaler() = default;

ProcessSync::~ProcessSync() = default;

ProcessSync::Result ProcessSync::LaunchAndWait(const std::string& commandLine,
                                               const std::string& redirectFile, bool noWindow, bool detached,
                                               int timeoutMs) {
  Result result{.signal = {detached ? kStatusTimedOut : 0, 0}};
  std::string seed;
  if (!PrepareLaunch(seed)) return result;

  // The registry is a temporary and gets no end sink, so nothing is registered in it: an attached
  // child is waited for inside Launch, a detached one runs on.
  LaunchResult launch = ProcessRegistry().Launch({
      .commandLine = commandLine,
      .redirectFile = redirectFile,
      .flags = (detached ? 0 : LaunchFlag::kWait) | (noWindow ? LaunchFlag::kNoWindow : 0),
      .environment = {{kSeedVariable, seed}},
      .tracer = launchTracer(),
  });
  result.rc = launch.rc;
  result.pid = launch.pid;
  result.message = std::move(launch.message);
  // For a detached child a nonzero rc means that it was not started, so no signal can come.
  if (detached && result.rc == 0) result.signal = WaitSignal(timeoutMs).value_or(result.signal);
  return result;
}

std::optional<Signal> ProcessSync::WaitSignal(int timeoutMs) {
  for (int64_t waitedMs = 0;; waitedMs += kPollPeriodMs) {
    const std::optional<Signal> signal = PollSignal();
    // The poll comes first, so a time-out of 0 still looks once, and -1 waits without end. Only
    // the sleeps are counted: a time-out of 25 polls at 0, 10, 20 and 30 ms and then gives up.
    if (signal || (timeoutMs != -1 && waitedMs >= timeoutMs)) return signal;
    sleep(kPollPeriodMs);
  }
}

bool ProcessFSSync::PrepareLaunch(std::string& seed) {
  seed = seed_ = Cuid(Cuid::generate).GetStringView().ToString();
  return true;
}

std::shared_ptr<ProcessSync::Signaler> ProcessFSSync::CreateSignaler() {
  return std::make_shared<SingleSignaler>(std::bind_front(signalThroughFile, inheritedSeed()));
}

std::optional<Signal> ProcessFSSync::PollSignal() {
  const std::string path = rendezvousPath(seed_);
  if (!fileExist(path.c_str())) return std::nullopt;
  Binary content;
  readFile(path, content);
  // Removed once read, so a signal is taken a single time. Content too short for both numbers
  // counts as no signal.
  std::filesystem::remove(path);

  BinaryReader reader(content);
  Signal signal;
  if (failed(reader.ReadUint32(signal.status)) || failed(reader.ReadUint32(signal.value)))
    return std::nullopt;
  return signal;
}

bool ProcessShmSync::PrepareLaunch(std::string& seed) {
  uint32_t number = 0;
  mapping_ = std::make_shared<FileMapping>();
  if (!mapping_->Create(number, sizeof(SharedSignal))) {
    std::printf(
        "QZ::ProcessShmSync::PrepareLaunch ERROR: Impossible to create a file mapping for seed %u. Out of "
        "memory ?\n",
        number);
    return false;
  }
  seed = std::to_string(number);
  return true;
}

std::shared_ptr<ProcessSync::Signaler> ProcessShmSync::CreateSignaler() {
  return std::make_shared<SingleSignaler>(std::bind_front(signalThroughMapping, inheritedSeed()));
}

std::optional<Signal> ProcessShmSync::PollSignal() {
  const auto* shared = static_cast<const SharedSignal*>(mapping_ ? mapping_->GetBuffer() : nullptr);
  // Nothing is mapped before PrepareLaunch. `ready` is read before the other fields, the reverse
  // of the order in which they are written, so a half-written signal is not returned.
  if (!shared || shared->ready == 0) return std::nullopt;
  return Signal{shared->status, shared->value};
}

}  // namespace QZ
