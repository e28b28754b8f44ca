/*
 * Spreads finished log lines over files by provider, each file behind a buffer in memory. The
 * constructor opens the files and notes for each provider the index of its output; `FindOutput`
 * looks that up, and `Append` and `Flush` take it. A line waits in its buffer until a later one
 * would fill it, or until a flush.
 */
#include "logger/log_files.h"

#include <fmt/core.h>

#include <chrono>
#include <filesystem>
#include <utility>

#include <qz/core/environment.h>

#include "core/time_format.h"
#include "logger/event_text.h"

namespace QZ {
namespace {

void LogToCerr(std::string_view level, std::string_view message) {
  constexpr int kFractionDigits = 9;
  const std::string now = formatTime(std::chrono::system_clock::now(), TimeZone::kUtc, kFractionDigits);
  std::fputs(fmt::format("[{}] [{}] - {}\n", now, level, message).c_str(), stderr);
}

}  // namespace

LogFileMap singleLogFile(const std::string& folder, std::string_view program) {
  const std::string now =
      formatTime(std::chrono::system_clock::now(), TimeZone::kUtc, 0, "%Y.%m.%d-%H.%M.%S");
  const std::string path =
      std::filesystem::path(folder) / fmt::format("{}_{}_{}.log", program, now, getPid());
  return {{path,
           {"praxon_qz", "praxon_vkt", "praxon_vkt_queuing", "praxon_dorur", "praxon_users",
            "praxon_vkt_graph"}}};
}

LogFiles::LogFiles(const LogFileMap& files, std::size_t bufferSize) : bufferSize_(bufferSize) {
  for (const auto& [path, providers] : files) {
    // A path without providers is not even created.
    if (providers.empty()) continue;
    const std::optional<int> output = Open(path);
    // A failed open is stored as an empty optional, so `FindOutput` takes the provider for known
    // and does not report it again.
    for (const std::string& provider : providers) providerOutputs_[provider] = output;
  }
}

std::optional<int> LogFiles::Open(const std::string& path) {
  LoggerOutput output{{std::fopen(path.c_str(), "ae"), std::fclose}};
  if (!output.file) {
    LogToCerr("ERROR", fmt::format("Failed to open file \"{}\" for writing!", path));
    return std::nullopt;
  }
  // Only whole lines are written, so several processes can share a file.
  std::setvbuf(output.file.get(), nullptr, _IONBF, 0);
  output.buffer.reserve(bufferSize_);
  outputs_.push_back(std::move(output));
  // The index stays valid, since outputs are only ever added, and a failed open takes none.
  return static_cast<int>(outputs_.size()) - 1;
}

std::optional<int> LogFiles::FindOutput(std::string_view provider) {
  if (const auto known = providerOutputs_.find(provider); known != providerOutputs_.end())
    return known->second;

  const std::string_view kept = provider.substr(0, kMaxProviderNameSize);
  if (unknownProviders_.contains(kept)) return std::nullopt;
  // Names 1 to 64 are each stored and reported once. The 65th brings the single closing notice,
  // and later ones are refused silently.
  if (unknownProviders_.size() < kMaxUnknownProviders) {
    unknownProviders_.emplace(kept);
    std::string name;
    appendPrintable(name, kept);
    LogToCerr("WARNING", fmt::format("Unknown provider \"{}\", can not log event!", name));
  } else if (!std::exchange(reportedTooManyUnknown_, true)) {
    LogToCerr("WARNING",
              fmt::format("More than {} unknown providers: the others are refused without a report!",
                          kMaxUnknownProviders));
  }
  return std::nullopt;
}

void LogFiles::Append(int output, std::string_view line) {
  LoggerOutput& target = outputs_.at(output);
  // With a size of 100 and 60 bytes held, a line of 40 flushes first and then waits alone.
  // Flushing before the check below also keeps an oversized line behind the earlier ones.
  if (target.buffer.size() + line.size() >= bufferSize_) target.Flush();
  if (line.size() > bufferSize_) return target.Write(line);
  target.buffer += line;
}

void LogFiles::Flush(int output) { outputs_.at(output).Flush(); }

void LogFiles::FlushAll() {
  for (LoggerOutput& output : outputs_) output.Flush();
}

void LogFiles::LoggerOutput::Write(std::string_view lines) const {
  std::fwrite(lines.data(), 1, lines.size(), file.get());
}

void LogFiles::LoggerOutput::Flush() {
  if (!buffer.empty()) Write(buffer);
  buffer.clear();
}

}  // namespace QZ
