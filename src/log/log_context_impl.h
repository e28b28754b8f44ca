#pragma once

#include <functional>
#include <memory>

#include <qz/log/event_catalogue.h>

namespace QZ {

/// The base of every log provider: one slot for each event, named after the event's function. A subclass
/// fills the slots that it supports before it is installed; they are then called from any thread at once.
class LogContextImpl {
 public:
  LogContextImpl();
  LogContextImpl(const LogContextImpl&) = delete;
  LogContextImpl& operator=(const LogContextImpl&) = delete;
  virtual ~LogContextImpl();

  /// Bring the destination up to date with the events raised so far.
  virtual void Flush() {}
  virtual void Sync() {}

  /// The process is exiting normally, and this context is about to be released: it brings its destination up
  /// to date as `Sync` does, waiting a few seconds at most, and its destruction then waits for nothing.
  virtual void Finish() {}

#define QZ_EVENT_SLOT(slot, domain, name, level, ...) \
  std::function<void(QZ_EVENT_PARAMETERS(__VA_ARGS__))> slot;
  QZ_EVENTS(QZ_EVENT_SLOT)
#undef QZ_EVENT_SLOT
};

/// Builds what the current provider asks for, or nothing. Runs once per process; events that it raises on its
/// own thread are dropped, and other threads that raise events wait for it.
/// Defined in logger/, since some providers need a node.
std::unique_ptr<LogContextImpl> CreateDefaultLogContextImpl();

}  // namespace QZ
