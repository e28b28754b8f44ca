#include <qz/log/log.h>
#include <qz/log/logger_lib.h>

#include "log/raise_event.h"

namespace QZ::Log {

void critical(const char* provider, const char* eventName, const char* message) noexcept {
  forwardEvent(&Event::usrCritical_v2, provider, eventName, message, Tags{});
}

void critical(const char* provider, const char* eventName, const char* message,
              const JSON::JOStream& tags) noexcept {
  forwardEvent(&Event::usrCritical_v2, provider, eventName, message, &tags);
}

void error(const char* provider, const char* eventName, const char* message) noexcept {
  forwardEvent(&Event::usrError_v2, provider, eventName, message, Tags{});
}

void error(const char* provider, const char* eventName, const char* message,
           const JSON::JOStream& tags) noexcept {
  forwardEvent(&Event::usrError_v2, provider, eventName, message, &tags);
}

void warning(const char* provider, const char* eventName, const char* message) noexcept {
  forwardEvent(&Event::usrWarning_v2, provider, eventName, message, Tags{});
}

void warning(const char* provider, const char* eventName, const char* message,
             const JSON::JOStream& tags) noexcept {
  forwardEvent(&Event::usrWarning_v2, provider, eventName, message, &tags);
}

void info(const char* provider, const char* eventName, const char* message) noexcept {
  forwardEvent(&Event::usrInfo_v2, provider, eventName, message, Tags{});
}

void info(const char* provider, const char* eventName, const char* message,
          const JSON::JOStream& tags) noexcept {
  forwardEvent(&Event::usrInfo_v2, provider, eventName, message, &tags);
}

void debug(const char* provider, const char* eventName, const char* message) noexcept {
  forwardEvent(&Event::usrDebug_v2, provider, eventName, message, Tags{});
}

void debug(const char* provider, const char* eventName, const char* message,
           const JSON::JOStream& tags) noexcept {
  forwardEvent(&Event::usrDebug_v2, provider, eventName, message, &tags);
}

void Flush() noexcept {
  if (isEnabled()) LoggerLib::Flush();
}

void Finish() noexcept {
  if (isEnabled()) LoggerLib::Finish();
}

}  // namespace QZ::Log

namespace QZ::Metric {

void info(const char* provider, const char* category, const char* set, const char* name, float value,
          const char* unit, const char* period) noexcept {
  Log::forwardEvent(&Log::Event::praxonMetricInfo_v1, provider, category, set, name, value, unit, period,
                    Log::Tags{});
}

void info(const char* provider, const char* category, const char* set, const char* name, float value,
          const char* unit, const char* period, const JSON::JOStream& tags) noexcept {
  Log::forwardEvent(&Log::Event::praxonMetricInfo_v1, provider, category, set, name, value, unit, period,
                    &tags);
}

}  // namespace QZ::Metric
