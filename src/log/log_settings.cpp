#include "log/log_settings.h"

#include <atomic>
#include <string_view>
#include <utility>

#include <qz/core/environment.h>

#include "core/ascii.h"

namespace QZ {
namespace {

constexpr std::string_view kDisabled = "DISABLED";

constexpr std::pair<std::string_view, LogProvider> kProviderNames[] = {
    {kDisabled, LogProvider::kNone},      {"LTTNG", LogProvider::kNone},
    {"COUT", LogProvider::kEventLibrary}, {"URL", LogProvider::kUrl},
    {"EMBEDDED", LogProvider::kEmbedded}, {"HYPERVISOR", LogProvider::kHostContext},
};

constexpr std::pair<std::string_view, LogLevel> kLevelNames[] = {
    {"DEBUG", LogLevel::kDebug}, {"INFO", LogLevel::kInfo},         {"WARNING", LogLevel::kWarning},
    {"ERROR", LogLevel::kError}, {"CRITICAL", LogLevel::kCritical},
};

struct LogSettings {
  LogSettings() : provider(ChooseProvider()) {}

  LogProvider ChooseProvider() const {
    for (const auto& [name, named] : kProviderNames) {
      if (name == providerName) return named;
    }
    if (!home.empty()) return LogProvider::kEmbedded;
    return url.empty() ? LogProvider::kNone : LogProvider::kUrl;
  }

  const std::string providerName = toUpperAscii(getEnvAsString("QZLOG"));
  const std::string levelName = toUpperAscii(getEnvAsString("QZLOG_LEVEL"));
  const std::string home = getEnvAsString("QZLOG_HOME");
  const std::string url = getEnvAsString("QZLOG_URL");
  std::atomic<LogProvider> provider;
};

LogSettings& settings() {
  static auto* const instance = new LogSettings;
  return *instance;
}

}  // namespace

LogProvider GetLogProvider() { return settings().provider.load(); }

void SetLogProvider(LogProvider provider) { settings().provider.store(provider); }

bool IsLogProviderUnset() {
  return GetLogProvider() == LogProvider::kNone && settings().providerName != kDisabled;
}

LogLevel parseLogLevel(std::string_view name) {
  for (const auto& [known, level] : kLevelNames) {
    if (name == known) return level;
  }
  return LogLevel::kInfo;
}

LogLevel GetLogLevel() { return parseLogLevel(settings().levelName); }

const std::string& GetLogHomePath() { return settings().home; }

std::string GetLogUrl() { return settings().url; }

}  // namespace QZ
