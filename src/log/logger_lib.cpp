#include <qz/log/logger_lib.h>

#include "log/log_settings.h"
#include "log/raise_event.h"

namespace QZ {
namespace {

void askDefaultContext(void (LogContextImpl::*operation)()) noexcept {
  try {
    const auto context = LogContext::GetDefaultLogContext();
    if (context && context->GetImpl()) (context->GetImpl()->*operation)();
  } catch (...) {
    // Logging never throws into its caller.
  }
}

}  // namespace

void LoggerLib::Finish() noexcept {
  SetLogProvider(LogProvider::kNone);
  LogContext::SetDefaultLogContext(nullptr);
}

void LoggerLib::Flush() noexcept { askDefaultContext(&LogContextImpl::Flush); }

void LoggerLib::Sync() noexcept { askDefaultContext(&LogContextImpl::Sync); }

#define QZ_DEFINE_EVENT(function, domain, name, level, ...)                      \
  void LoggerLib::function(QZ_EVENT_PARAMETERS(__VA_ARGS__)) noexcept {          \
    Log::raiseEvent(&LogContextImpl::function, QZ_EVENT_ARGUMENTS(__VA_ARGS__)); \
  }
QZ_EVENTS(QZ_DEFINE_EVENT)

}  // namespace QZ
