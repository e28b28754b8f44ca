#pragma once

#include <qz/core/export.h>
#include <qz/log/event_catalogue.h>

namespace QZ {

/// Raises the events of the catalogue, from any thread. An event is handed to the default log context on the
/// calling thread with its arguments untouched; neither the provider nor the level is tested. An event that
/// nothing takes is dropped silently. At a normal exit of the process (a return from main, or exit), the
/// default context writes what was raised before, waiting five seconds at most; later events are dropped.
class QZ_API LoggerLib {
 public:
  /// Ends logging: the provider becomes kNone and the default context is released in an orderly way.
  static void Finish() noexcept;

  /// Ask the default context, if there is one, to bring its destination up to date.
  static void Flush() noexcept;
  static void Sync() noexcept;

#define QZ_DECLARE_EVENT(function, domain, name, level, ...) \
  static void function(QZ_EVENT_PARAMETERS(__VA_ARGS__)) noexcept;
  QZ_EVENTS(QZ_DECLARE_EVENT)
#undef QZ_DECLARE_EVENT
};

}  // namespace QZ
