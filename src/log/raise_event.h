#pragma once

#include <string>
#include <string_view>
#include <type_traits>

#include <qz/log/log_context.h>
#include <qz/log/trace_id.h>

#include "log/forwarders.h"
#include "log/log_context_impl.h"

namespace JSON {
class JOStream;
}

/// Delivers events whose arguments are still the library's own values. They become texts only once a slot is
/// known to take the event.
namespace QZ::Log {

/// Names the slots: `&Event::qzError`.
using Event = LogContextImpl;

/// A free-form message, to be flattened.
struct OneLine {
  std::string_view text;
};

/// An optional object, to be logged as JSON or as the empty text.
using Tags = const JSON::JOStream*;

/// Owns a converted argument until the slot returns.
struct EventText {
  operator const char*() const { return text.c_str(); }
  std::string text;
};

template <class Number>
  requires std::is_arithmetic_v<Number>
Number toArgument(Number number) {
  return number;
}
inline const char* toArgument(const char* text) { return text; }
inline const char* toArgument(const std::string& text) { return text.c_str(); }
inline const char* toArgument(const TraceId& id) { return id.data(); }
inline EventText toArgument(std::string_view text) { return {std::string(text)}; }
EventText toArgument(OneLine message);
EventText toArgument(Tags tags);
EventText toArgument(const HypervisorAddress& address);

/// Calls `slot` of the default context, if it is filled.
template <class Slot, class... Values>
void raiseEvent(Slot Event::*slot, const Values&... values) noexcept {
  try {
    const auto context = LogContext::GetOrCreateDefaultLogContext();
    LogContextImpl* impl = context ? context->GetImpl() : nullptr;
    if (impl && impl->*slot) (impl->*slot)(toArgument(values)...);
  } catch (...) {
    // The event is lost, but the work that it reports goes on.
  }
}

/// The same, unless the process has no provider.
template <class Slot, class... Values>
void forwardEvent(Slot Event::*slot, const Values&... values) noexcept {
  if (isEnabled()) raiseEvent(slot, values...);
}

}  // namespace QZ::Log
