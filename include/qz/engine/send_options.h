#pragma once

#include <cstdint>

#include <qz/engine/interruption.h>
#include <qz/log/trace_context.h>

namespace QZ {

/// Options of one send.
struct SendOptions {
  /// Bound of a waiting send in milliseconds, -1 for none. Sends that do not wait require it negative.
  std::int32_t timeout = -1;
  /// Lets the sender cancel the request. Waiting sends take none.
  Interruption interruption = Interruption::none;
  /// Travels with the message and comes out of `Channel::GetTraceContext`.
  TraceContext traceContext = TraceContext::none;
};

/// Options of one publication on a topic.
struct EmitOptions {
  TraceContext traceContext = TraceContext::none;
};

}  // namespace QZ
