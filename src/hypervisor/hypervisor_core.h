#pragma once

#include <cstdint>
#include <string_view>

#include <qz/log/trace_context.h>

#include "engine/client.h"
#include "hypervisor/error_reporter.h"
#include "hypervisor/run_state.h"
#include "transport/hypervisor_address.h"

namespace JSON {
class JOStream;
}

namespace QZ {

class ContextImpl;
class Engine;
class HypervisorSettingsImpl;

/// What every part of the hypervisor works with: its surroundings, its name, and its ways to speak.
/// It outlives all the parts. The sending and posting members are safe from any thread.
struct HypervisorCore {
  HypervisorCore(ContextImpl& context, HypervisorSettingsImpl& settings, Engine& engine,
                 const RunState& runState);
  ~HypervisorCore();
  HypervisorCore(const HypervisorCore&) = delete;
  HypervisorCore& operator=(const HypervisorCore&) = delete;

  /// Queues `message` for `client`; the engine drops it when the connection is closing.
  void Send(const Client& client, const JSON::JOStream& message,
            const TraceContext& trace = TraceContext::none) const;

  /// Sends `message` to the hypervisor itself; it is routed behind whatever already waits.
  void Post(const JSON::JOStream& message, const TraceContext& trace = TraceContext::none) const;
  /// Posts `message` once `delayInSeconds` have passed.
  void PostDelayed(const JSON::JOStream& message, double delayInSeconds,
                   const TraceContext& trace = TraceContext::none) const;
  /// Like `PostDelayed`, filed under `key` so that timers of one name can be cancelled one by one.
  void PostDelayedFor(ClientId key, const JSON::JOStream& message, double delayInSeconds) const;

  /// Cancels the timers of that name that `PostDelayed` set. One that is already due may still arrive.
  void CancelDelayed(std::string_view name) const;
  /// Cancels the timers of that name that were filed under `key`.
  void CancelDelayedFor(ClientId key, std::string_view name) const;

  ContextImpl& context;
  HypervisorSettingsImpl& settings;
  Engine& engine;
  const RunState& runState;
  /// Stands for this hypervisor in the grid table and among a pool's providers. It never sends anything.
  Client localClient;
  const HypervisorAddress ownAddress;
  ErrorReporter errors;
};

/// Starts a control message: an object whose "_" is `name`.
JSON::JOStream makeMessage(std::string_view name);

}  // namespace QZ
