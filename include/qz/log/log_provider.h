#pragma once

#include <cstdint>

#include <qz/core/export.h>

namespace QZ {

/// Where the events of this process go.
enum class LogProvider : std::uint8_t {
  kNone = 0,               ///< Events are dropped.
  kEventLibrary = 1,       ///< The optional library `QZEvents`.
  kEventLibraryAlias = 2,  ///< Handled like kEventLibrary; never chosen by the library itself.
  kUrl = 3,                ///< A logger node reached at a URL.
  kEmbedded = 4,           ///< A logger node inside this process.
  kHostContext = 5,        ///< A logger node reached through a context that the program hands over.
  kHypervisor = 6,         ///< The hypervisor's own logger node.
};

/// A logger keeps an event whose level is at most its threshold.
enum class LogLevel : std::uint8_t { kCritical = 2, kError = 3, kWarning = 4, kInfo = 6, kDebug = 14 };

/// The current provider. The first one is chosen once from `QZLOG`, `QZLOG_HOME` and `QZLOG_URL`.
/// Any thread; takes no lock.
QZ_API LogProvider GetLogProvider();

}  // namespace QZ
