#pragma once

#include <cstddef>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace QZ {

inline constexpr std::string_view kLoggerPool = "qz.local.logger";

/// The path of each log file, and the providers whose events go to it.
using LogFileMap = std::unordered_map<std::string, std::vector<std::string>>;

/// One file in `folder` for all providers, named after `program`, the time and this process.
LogFileMap singleLogFile(const std::string& folder, std::string_view program);

/// The open files of a logger node, each behind a buffer. Not thread-safe.
class LogFiles {
 public:
  /// Providers are a handful of short names, so what goes beyond these comes from a peer that makes noise.
  /// Unknown names are told apart by their first kMaxProviderNameSize bytes.
  static constexpr std::size_t kMaxUnknownProviders = 64;
  static constexpr std::size_t kMaxProviderNameSize = 256;

  /// A file that cannot be opened is reported on standard error, and its providers get no output.
  LogFiles(const LogFileMap& files, std::size_t bufferSize);
  ~LogFiles() { FlushAll(); }

  /// The number of the provider's output. One that is unknown is reported the first time, within the limit.
  std::optional<int> FindOutput(std::string_view provider);

  /// A line that the buffer could never hold is written at once.
  void Append(int output, std::string_view line);
  void Flush(int output);
  void FlushAll();

 private:
  struct LoggerOutput {
    void Write(std::string_view lines) const;
    void Flush();

    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file;
    std::string buffer;
  };

  std::optional<int> Open(const std::string& path);

  const std::size_t bufferSize_;
  std::vector<LoggerOutput> outputs_;
  /// Also holds, without an output, the providers whose file could not be opened.
  std::map<std::string, std::optional<int>, std::less<>> providerOutputs_;
  /// Those reported as unknown, as far as their names are kept.
  std::set<std::string, std::less<>> unknownProviders_;
  bool reportedTooManyUnknown_ = false;
};

}  // namespace QZ
