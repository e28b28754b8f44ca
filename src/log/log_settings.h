#pragma once

#include <string>
#include <string_view>

#include <qz/log/log_provider.h>

// The environment is read once, on the first use of any of these; all may be called from any thread.
namespace QZ {

void SetLogProvider(LogProvider provider);

/// True when there is no provider although `QZLOG` does not say "DISABLED".
bool IsLogProviderUnset();

/// The level called "DEBUG", "WARNING", "ERROR" or "CRITICAL"; kInfo for any other name.
LogLevel parseLogLevel(std::string_view name);

/// The threshold that `QZLOG_LEVEL` names, kInfo by default.
LogLevel GetLogLevel();

/// `QZLOG_HOME`, or empty.
const std::string& GetLogHomePath();

/// `QZLOG_URL`, or empty.
std::string GetLogUrl();

}  // namespace QZ
