#pragma once

#include <qz/core/export.h>

namespace JSON {
class JOStream;
}

/// Events of user code, from any thread. `provider` and `eventName` are the caller's own labels, and `tags`
/// travel as compact JSON. While the process has no log provider these functions do nothing.
namespace QZ::Log {

QZ_API void critical(const char* provider, const char* eventName, const char* message) noexcept;
QZ_API void critical(const char* provider, const char* eventName, const char* message,
                     const JSON::JOStream& tags) noexcept;
QZ_API void error(const char* provider, const char* eventName, const char* message) noexcept;
QZ_API void error(const char* provider, const char* eventName, const char* message,
                  const JSON::JOStream& tags) noexcept;
QZ_API void warning(const char* provider, const char* eventName, const char* message) noexcept;
QZ_API void warning(const char* provider, const char* eventName, const char* message,
                    const JSON::JOStream& tags) noexcept;
QZ_API void info(const char* provider, const char* eventName, const char* message) noexcept;
QZ_API void info(const char* provider, const char* eventName, const char* message,
                 const JSON::JOStream& tags) noexcept;
QZ_API void debug(const char* provider, const char* eventName, const char* message) noexcept;
QZ_API void debug(const char* provider, const char* eventName, const char* message,
                  const JSON::JOStream& tags) noexcept;

/// Returns when the events raised so far have reached their destination, or that has timed out.
QZ_API void Flush() noexcept;

/// Flushes and closes the log of the process; later events are dropped.
QZ_API void Finish() noexcept;

}  // namespace QZ::Log

namespace QZ::Metric {

/// Logs one measurement.
QZ_API void info(const char* provider, const char* category, const char* set, const char* name, float value,
                 const char* unit, const char* period) noexcept;
QZ_API void info(const char* provider, const char* category, const char* set, const char* name, float value,
                 const char* unit, const char* period, const JSON::JOStream& tags) noexcept;

}  // namespace QZ::Metric
