#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <qz/core/export.h>
#include <qz/system/file_mapping.h>

namespace QZ {

/// Lets a process that starts another in the background wait until that one reports. The launcher calls
/// LaunchAndWait; the child, which finds the rendezvous in QZRUN_DETACH_SEED, calls CreateSignaler on an
/// object of the same kind.
class QZ_API ProcessSync {
 public:
  /// The status sent by a signaler that is destroyed without having signalled.
  static constexpr uint32_t kStatusAbandoned = 1;
  /// The status of a detached launch whose child did not signal in time.
  static constexpr uint32_t kStatusTimedOut = 99;

  struct Signal {
    uint32_t status = 0;
    uint32_t value = 0;

    bool operator==(const Signal&) const = default;
  };

  struct Result {
    /// 1 when the rendezvous could not be prepared, 127 when the program could not be started; otherwise 0
    /// for a detached launch and the exit code for any other.
    int32_t rc = 1;
    int32_t pid = 0;
    std::string message;
    Signal signal;
  };

  class QZ_API Signaler {
   public:
    virtual ~Signaler();
    /// Only the first call has an effect.
    virtual void SendSignal(const Signal& signal) = 0;
  };

  virtual ~ProcessSync();

  /// Sets up a fresh rendezvous and tells its seed.
  virtual bool PrepareLaunch(std::string& seed) = 0;
  /// Never null; in a process that nobody waits for, the signaler does nothing.
  virtual std::shared_ptr<Signaler> CreateSignaler() = 0;

  /// Starts the command. When `detached`, waits up to `timeoutMs` (-1: no limit) for its signal and lets it
  /// run on; otherwise waits for its exit. With `noWindow` the child gets a session of its own, and none of
  /// our output.
  Result LaunchAndWait(const std::string& commandLine, const std::string& redirectFile, bool noWindow,
                       bool detached, int timeoutMs);

 protected:
  /// One look at the rendezvous.
  virtual std::optional<Signal> PollSignal() = 0;

 private:
  std::optional<Signal> WaitSignal(int timeoutMs);
};

/// Meets in a small file of the temporary folder. A failure to rename or remove that file is thrown as
/// std::filesystem::filesystem_error.
class QZ_API ProcessFSSync : public ProcessSync {
 public:
  bool PrepareLaunch(std::string& seed) override;
  std::shared_ptr<Signaler> CreateSignaler() override;

 protected:
  std::optional<Signal> PollSignal() override;

 private:
  std::string seed_;
};

/// Meets in shared memory, which lives as long as the launcher's object and its copies.
class QZ_API ProcessShmSync : public ProcessSync {
 public:
  bool PrepareLaunch(std::string& seed) override;
  std::shared_ptr<Signaler> CreateSignaler() override;

 protected:
  std::optional<Signal> PollSignal() override;

 private:
  std::shared_ptr<FileMapping> mapping_;
};

}  // namespace QZ
